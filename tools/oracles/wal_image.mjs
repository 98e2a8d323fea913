// A write-ahead log image with one entry of each kind, framed by hand (flag,
// big-endian length, crc-32 of the payload) around payloads whose message
// bodies protobufjs encodes over tessaril.proto. The node's log must open it
// and replay exactly these entries.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import protobuf from 'protobufjs';
import CRC32 from 'crc-32';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/engine/tests/data/wal_oracle.wal');
const root = new protobuf.Root().loadSync(join(here, 'tessaril.proto'), { keepCase: true });
const T = (name) => root.lookupType(`tessaril.${name}`);

const fill = (n, b) => new Uint8Array(n).fill(b);
const address = (b) => ({ value: fill(20, b) });
const signature = (b) => ({ bytes: fill(64, b) });
const valueId = (b) => ({ value: fill(32, b) });
const value = (idByte, text) => ({ value: Buffer.concat([Buffer.from(fill(32, idByte)), Buffer.from(text)]) });

function be64(n) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt.asUintN(64, BigInt(n)));
  return b;
}
function encode(type, obj) {
  const t = T(type);
  const err = t.verify(obj);
  if (err) throw new Error(`${type}: ${err}`);
  return Buffer.from(t.encode(t.fromObject(obj)).finish());
}
const framed = (tag, body) => Buffer.concat([Buffer.from([tag]), be64(body.length), body]);
const timeout = (step, round) => Buffer.concat([Buffer.from([0x02, step]), be64(round)]);

const payloads = [
  // prevote for value 0xab by 0x11
  framed(0x01, encode('SignedMessage', {
    vote: { height: 7, round: 2, value: valueId(0xab), validator_address: address(0x11) },
    signature: signature(0x22),
  })),
  // proposal of value 0x07 "{}" at round 2, no POL round, by 0x33
  framed(0x01, encode('SignedMessage', {
    proposal: { height: 7, round: 2, value: value(0x07, '{}'), validator_address: address(0x33) },
    signature: signature(0x44),
  })),
  timeout(2, 3),    // prevote timeout, round 3
  timeout(1, -1),   // propose timeout, nil round
  timeout(7, 5),    // rebroadcast, round 5
  framed(0x04, encode('ProposedValue', {
    height: 7, round: 2, valid_round: 0, proposer: address(0x55), value: value(0x66, '{}'), validity: true,
  })),
  framed(0x08, encode('PolkaCertificate', {
    height: 7, round: 2, value_id: valueId(0x77),
    signatures: [
      { validator_address: address(0x01), signature: signature(0x02) },
      { validator_address: address(0x03), signature: signature(0x04) },
    ],
  })),
  // precommit for nil by 0x12
  framed(0x01, encode('SignedMessage', {
    vote: { vote_type: 1, height: 7, round: 2, validator_address: address(0x12) },
    signature: signature(0x23),
  })),
];

const header = Buffer.concat([Buffer.from([0, 0, 0, 1]), be64(7)]);
const entries = payloads.map((p) => {
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(CRC32.buf(p) >>> 0);
  return Buffer.concat([Buffer.from([0]), be64(p.length), crc, p]);
});
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, Buffer.concat([header, ...entries]));
