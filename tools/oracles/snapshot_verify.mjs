// Snapshot files judged by a reader of our own, written from the file format
// alone (node:crypto for the digest, @ethereumjs/mpt and @ethereumjs/rlp for
// the tries, @noble/hashes for Keccak-256). It reads the committed golden
// file that the exporter wrote (crates/node/tests/data/snapshot_small.snap),
// checks its end marker, digest, framing, record order and code hashes, and
// recomputes from the records:
//   - the state root under this chain's leaf rules: an account row counts only
//     under a 20-byte key and when not empty (nonce 0, balance 0, the code hash
//     of empty code); its stored storage_root is ignored; a storage row counts
//     only with a 52-byte key, a 32-byte value and a non-zero word, as
//     keccak(slot) -> RLP(minimal word); an account leaf is keccak(address) ->
//     RLP [nonce, balance, storage root, code hash];
//   - the staking root: keccak(staker) -> the record's JSON bytes.
// The verdict (crates/node/tests/data/snapshot_small.json) is compared by the
// node's tests with the roots in the file's block header.
import { readFileSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createMPT } from '@ethereumjs/mpt';
import { RLP } from '@ethereumjs/rlp';
import { keccak_256 } from '@noble/hashes/sha3.js';

const here = dirname(fileURLToPath(import.meta.url));
const input = join(here, '../../crates/node/tests/data/snapshot_small.snap');
const output = join(here, '../../crates/node/tests/data/snapshot_small.json');

const hex = (b) => '0x' + Buffer.from(b).toString('hex');
const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const toBig = (b) => (b.length === 0 ? 0n : BigInt(hex(b)));
function minimal(v) {
  if (v === 0n) return new Uint8Array(0);
  let h = v.toString(16);
  if (h.length % 2) h = '0' + h;
  return Uint8Array.from(Buffer.from(h, 'hex'));
}
const EMPTY_CODE_HASH = keccak_256(new Uint8Array(0));
const TABLES = { 1: 'accounts', 2: 'storage', 3: 'code', 4: 'staking', 5: 'vsets', 6: 'block', 7: 'certificate' };
function fail(why) {
  throw new Error(why);
}

const file = new Uint8Array(readFileSync(input));
if (file.length < 52) fail('too short');
const body = file.subarray(0, file.length - 40);
if (Buffer.from(file.subarray(file.length - 40, file.length - 32)).toString() !== 'TESSEND1') fail('end marker');
const digest = createHash('sha256').update(body).digest();
if (!equal(digest, file.subarray(file.length - 32))) fail('digest');
if (Buffer.from(body.subarray(0, 8)).toString() !== 'TESSNAP1') fail('magic');
const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
const headerLength = view.getUint32(8);
const headerText = Buffer.from(body.subarray(12, 12 + headerLength)).toString();
const header = JSON.parse(headerText);
const keys = Object.keys(header);
if (keys.join(',') !== 'version,chain_id,genesis_hash,height,block_hash,state_root,created_unix,counts') fail('header keys');
if (/\s/.test(headerText)) fail('whitespace in the header');

const records = [];
let at = 12 + headerLength;
while (at < body.length) {
  const tag = body[at];
  if (!TABLES[tag]) fail('tag ' + tag);
  const k = view.getUint32(at + 1);
  const key = body.subarray(at + 5, at + 5 + k);
  const v = view.getUint32(at + 5 + k);
  const value = body.subarray(at + 9 + k, at + 9 + k + v);
  at += 9 + k + v;
  if (at > body.length) fail('framing');
  records.push({ table: TABLES[tag], key, value });
}
if (at !== body.length) fail('framing');

// Block, certificate, then the bulk tables in order, each in key order.
const order = ['block', 'certificate', 'accounts', 'storage', 'code', 'staking', 'vsets'];
const counts = {};
let last = null;
for (let i = 0; i < records.length; i++) {
  const r = records[i];
  const rank = order.indexOf(r.table);
  if (last && (rank < last.rank || (rank === last.rank && Buffer.compare(Buffer.from(last.key), Buffer.from(r.key)) >= 0)))
    fail('record order at ' + i);
  last = { rank, key: r.key };
  if (r.table !== 'block' && r.table !== 'certificate') counts[r.table] = (counts[r.table] ?? 0) + 1;
  if (r.table === 'code' && !equal(keccak_256(r.value), r.key)) fail('code hash');
}
for (const [name, n] of Object.entries(header.counts)) if ((counts[name] ?? 0) !== n) fail('count ' + name);
const blockRecords = records.filter((r) => r.table === 'block');
if (blockRecords.length !== 1 || records.filter((r) => r.table === 'certificate').length !== 1) fail('block and certificate');
const block = JSON.parse(Buffer.from(blockRecords[0].value).toString());
if (hex(blockRecords[0].key) !== header.block_hash) fail('block key');

const storage = records.filter((r) => r.table === 'storage');
const state = await createMPT();
for (const r of records.filter((x) => x.table === 'accounts')) {
  if (r.key.length !== 20) continue;
  const a = JSON.parse(Buffer.from(r.value).toString());
  const nonce = BigInt(a.nonce);
  const balance = BigInt(a.balance);
  const codeHash = Uint8Array.from(Buffer.from(a.code_hash.slice(2), 'hex'));
  if (nonce === 0n && balance === 0n && equal(codeHash, EMPTY_CODE_HASH)) continue;
  const slots = await createMPT();
  for (const s of storage) {
    if (s.key.length !== 52 || s.value.length !== 32 || !equal(s.key.subarray(0, 20), r.key)) continue;
    const w = toBig(s.value);
    if (w !== 0n) await slots.put(keccak_256(s.key.subarray(20)), RLP.encode(minimal(w)));
  }
  await state.put(keccak_256(r.key), RLP.encode([minimal(nonce), minimal(balance), slots.root(), codeHash]));
}
const staking = await createMPT();
for (const r of records.filter((x) => x.table === 'staking')) await staking.put(keccak_256(r.key), r.value);

const verdict = {
  accepted: hex(state.root()) === block.header.state_root && hex(staking.root()) === block.header.mix_hash,
  height: header.height,
  block_hash: header.block_hash,
  digest: hex(digest),
  counts,
  state_root: hex(state.root()),
  staking_root: hex(staking.root()),
};
writeFileSync(output, JSON.stringify(verdict, null, 2) + '\n');
console.log(`snapshot_small.snap: ${verdict.accepted ? 'accepted' : 'REFUSED'}`);
