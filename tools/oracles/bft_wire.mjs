// Encodings of the consensus wire messages by protobufjs over tessaril.proto:
// seeded messages of every top-level type the codec maps, all of them
// well-formed for it. The node's decoder must read each and its encoder
// give back exactly these bytes.
//
// Without arguments it writes the committed fixture: 400 messages of each
// type. The full volume, 10,000 of each (about 40 MB, too large to commit),
// comes from the same seeded generator into a file of one's choosing, which
// the suite reads in place of the fixture:
//   node tools/oracles/bft_wire.mjs --count 10000 --out /tmp/bft_wire_10k.json
//   TESSARIL_BFT_WIRE_FIXTURE=/tmp/bft_wire_10k.json \
//     build/release/crates/consensus-bft/tessaril_consensus_bft_test --gtest_filter='WireOracle.*'
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import protobuf from 'protobufjs';

const here = dirname(fileURLToPath(import.meta.url));
function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}
const count = Number(option('--count', '400'));
if (!Number.isInteger(count) || count < 1) throw new Error('--count takes a positive whole number');
const out = option('--out', join(here, '../../crates/consensus-bft/tests/data/bft_wire.json'));
const root = new protobuf.Root().loadSync(join(here, 'tessaril.proto'), { keepCase: true });
const T = (name) => root.lookupType(`tessaril.${name}`);

let state = 0x2f6b3a19;
function next32() {
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state;
}
const below = (n) => next32() % n;
const bytes = (n) => Uint8Array.from({ length: n }, () => next32() & 0xff);
const hex = (b) => Buffer.from(b).toString('hex');

// Plain fields are set only when nonzero: protobufjs writes a set 0.
function plain(obj, key, v) { if (v !== 0 && v !== 0n && v !== '0') obj[key] = v; }
const u64 = () => { const k = below(4); return k === 0 ? '0' : k === 1 ? String(below(1000)) : String((BigInt(next32()) << 32n) | BigInt(next32())); };
const u32 = () => (below(3) === 0 ? 0 : below(2) ? below(20) : next32());
const address = () => ({ value: bytes(20) });
const signature = () => ({ bytes: bytes(64) });
const valueId = () => ({ value: bytes(32) });

function vote() {
  const v = {};
  plain(v, 'vote_type', below(2));
  plain(v, 'height', u64());
  plain(v, 'round', u32());
  if (below(3)) v.value = valueId();
  v.validator_address = address();
  return v;
}
function proposal() {
  const p = {};
  plain(p, 'height', u64());
  plain(p, 'round', u32());
  p.value = { value: bytes(32 + below(60)) };
  if (below(2)) p.pol_round = u32();
  p.validator_address = address();
  return p;
}
function signedMessage(onlyVote) {
  return onlyVote || below(2) ? { vote: vote(), signature: signature() } : { proposal: proposal(), signature: signature() };
}
function valueCertificate() {
  const c = {};
  plain(c, 'height', u64());
  plain(c, 'round', u32());
  c.value_id = valueId();
  c.signatures = Array.from({ length: below(5) }, () => ({ validator_address: address(), signature: signature() }));
  return c;
}
function roundCertificate() {
  const c = {};
  plain(c, 'height', u64());
  plain(c, 'round', u32());
  plain(c, 'cert_type', below(2));
  c.signatures = Array.from({ length: below(5) }, () => {
    const s = {};
    plain(s, 'vote_type', below(2));
    s.validator_address = address();
    s.signature = signature();
    if (below(2)) s.value_id = valueId();
    return s;
  });
  return c;
}
function liveness() {
  const k = below(3);
  if (k === 0) return { vote: signedMessage(true) };
  if (k === 1) return { polka_certificate: valueCertificate() };
  return { round_certificate: roundCertificate() };
}
function proposalPart() {
  const k = below(3);
  if (k === 0) {
    const i = {};
    plain(i, 'height', u64());
    plain(i, 'round', u32());
    i.proposer = address();
    if (below(2)) i.pol_round = u32();
    return { init: i };
  }
  if (k === 1) { const d = {}; const b = bytes(below(50)); if (b.length) d.data = b; return { data: d }; }
  return { fin: { signature: signature() } };
}

const partType = T('ProposalPart');
function streamMessage() {
  const m = {};
  const id = bytes(below(3) ? 12 : below(20));
  if (id.length) m.stream_id = id;
  plain(m, 'sequence', u64());
  if (below(4) === 0) m.fin = true;
  else m.data = partType.encode(partType.fromObject(proposalPart())).finish();
  return m;
}
function proposedValue() {
  const v = {};
  plain(v, 'height', u64());
  plain(v, 'round', u32());
  if (below(2)) v.valid_round = u32();
  v.proposer = address();
  v.value = { value: bytes(32 + below(40)) };
  if (below(2)) v.validity = true;
  return v;
}
function validatorProof() {
  const p = {};
  const k = bytes(below(4) ? 32 : below(40));
  if (k.length) p.consensus_pub_key = k;
  const id = bytes(below(40));
  if (id.length) p.peer_id = id;
  p.signature = signature();
  return p;
}

function status() {
  const st = { peer_id: { id: Uint8Array.from([0x12, 0x20, ...bytes(32)]) } };
  plain(st, 'height', u64());
  plain(st, 'earliest_height', u64());
  return st;
}
function syncRequest() {
  const r = {};
  const h = BigInt(u64());
  plain(r, 'height', String(h));
  if (below(2)) r.end_height = String(h + BigInt(below(50)) > (1n << 64n) - 1n ? h : h + BigInt(below(50)));
  return { value_request: r };
}
const valueType = T('Value');
function syncResponse() {
  const r = {};
  plain(r, 'start_height', u64());
  r.values = Array.from({ length: below(4) }, () => ({
    value_bytes: valueType.encode(valueType.fromObject({ value: bytes(32 + below(30)) })).finish(),
    certificate: valueCertificate(),
  }));
  return { value_response: r };
}

const kinds = {
  Vote: vote,
  Proposal: proposal,
  SignedMessage: () => signedMessage(false),
  LivenessMessage: liveness,
  PolkaCertificate: valueCertificate,
  CommitCertificate: valueCertificate,
  RoundCertificate: roundCertificate,
  ProposalPart: proposalPart,
  StreamMessage: streamMessage,
  ProposedValue: proposedValue,
  ValidatorProof: validatorProof,
  Value: () => ({ value: bytes(32 + below(40)) }),
  Status: status,
  SyncRequest: syncRequest,
  SyncResponse: syncResponse,
};
const messages = {};
for (const [name, make] of Object.entries(kinds)) {
  const type = T(name);
  messages[name] = Array.from({ length: count }, () => {
    const obj = make();
    return hex(type.encode(type.fromObject(obj)).finish());
  });
}

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify({ generated_by: 'tools/oracles/bft_wire.mjs; do not edit', messages }) + '\n');
