// Consensus signatures judged by @noble/curves Ed25519 and @noble/hashes
// Keccak-256: keys from seeds, validator addresses (first 20 bytes of the
// Keccak-256 of the key), the protobuf signing bytes of votes and proposals
// written here by hand from the message layouts, and their signatures.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ed25519 } from '@noble/curves/ed25519.js';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { bytesToHex } from '@noble/hashes/utils.js';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/consensus-bft/tests/data/bft_signing.json');

let state = 0x6b8b4567;
function next32() {
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state;
}
const bytes = (n) => Uint8Array.from({ length: n }, () => next32() & 0xff);
const big64 = () => (BigInt(next32()) << 32n) | BigInt(next32());

function varint(x) {
  x = BigInt(x);
  const b = [];
  while (x >= 0x80n) { b.push(Number(x & 0x7fn) | 0x80); x >>= 7n; }
  b.push(Number(x));
  return b;
}
const key = (field, wire) => varint(field * 8 + wire);
const ld = (field, body) => [...key(field, 2), ...varint(body.length), ...body];
const vi = (field, x) => [...key(field, 0), ...varint(x)];

// Plain scalars are left out at 0; optional ones and sub-messages always go.
function voteBytes(v) {
  const b = [];
  if (v.precommit) b.push(...vi(1, 1));
  if (v.height !== 0n) b.push(...vi(2, v.height));
  if (v.round !== 0) b.push(...vi(3, v.round));
  if (v.value) b.push(...ld(4, ld(1, [...v.value])));
  b.push(...ld(5, ld(1, [...v.address])));
  return Uint8Array.from(b);
}
function proposalBytes(p) {
  const b = [];
  if (p.height !== 0n) b.push(...vi(1, p.height));
  if (p.round !== 0) b.push(...vi(2, p.round));
  b.push(...ld(3, ld(1, [...p.id, ...p.block])));
  if (p.pol_round !== null) b.push(...vi(4, p.pol_round));
  b.push(...ld(5, ld(1, [...p.address])));
  return Uint8Array.from(b);
}

const round = () => (next32() % 4 === 0 ? 0 : next32() % 3 === 0 ? next32() : next32() % 50);
const height = () => (next32() % 5 === 0 ? 0n : next32() % 2 ? BigInt(next32() % 2000000) : big64());

const keys = [];
for (let t = 0; t < 40; t++) {
  const seed = bytes(32);
  const pub = ed25519.getPublicKey(seed);
  const address = keccak_256(pub).slice(0, 20);
  const votes = [];
  for (let i = 0; i < 6; i++) {
    const v = { precommit: next32() % 2 === 1, height: height(), round: round(), value: next32() % 3 ? bytes(32) : null, address };
    const sb = voteBytes(v);
    votes.push({ precommit: v.precommit, height: String(v.height), round: v.round, value: v.value ? bytesToHex(v.value) : null,
      sign_bytes: bytesToHex(sb), signature: bytesToHex(ed25519.sign(sb, seed)) });
  }
  const proposals = [];
  for (let i = 0; i < 3; i++) {
    const p = { height: height(), round: round(), id: bytes(32), block: bytes(next32() % 3 === 0 ? 0 : next32() % 300),
      pol_round: next32() % 2 ? null : round(), address };
    const sb = proposalBytes(p);
    proposals.push({ height: String(p.height), round: p.round, value_id: bytesToHex(p.id), block: bytesToHex(p.block),
      pol_round: p.pol_round, sign_bytes: bytesToHex(sb), signature: bytesToHex(ed25519.sign(sb, seed)) });
  }
  keys.push({ seed: bytesToHex(seed), public_key: bytesToHex(pub), address: bytesToHex(address).toUpperCase(), votes, proposals });
}

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify({ generated_by: 'tools/oracles/bft_signing.mjs; do not edit', keys }) + '\n');
