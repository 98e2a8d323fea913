// The CBOR form of blocks, written by the npm `cbor` encoder: random blocks
// (headers, legacy and EIP-1559 transactions with and without recipients,
// seals, BFT data with signers and evidence) built as CBOR values the way
// the block form wants them (maps with text keys in field order, 32-byte
// big-endian byte strings for 256-bit numbers, integers for u64, tag 2
// bignums for u128 from 2^64 on, null for an absent seal or recipient, the
// "bft" pair left out when absent). For each block the fixture holds our
// JSON text of it and the encoder's bytes; crates/types must write the same
// bytes and read them back to the same block.
// Deterministic: a fixed-seed PRNG, no clock.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import cbor from 'cbor';
import { mulberry32 } from './lib/prng.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/types/tests/data/cbor_blocks.json');

const { rand, below } = mulberry32(0xcb0b10c5);
const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (n) => Buffer.from(Uint8Array.from({ length: n }, () => below(256)));
const sparse = (n) => Buffer.from(Uint8Array.from({ length: n }, () => (rand() < 0.9 ? 0 : below(256))));
// Unsigned integers of up to `bits` bits, often on a head-width edge.
const EDGES = [0n, 1n, 23n, 24n, 255n, 256n, 65535n, 65536n, 2n ** 32n - 1n, 2n ** 32n, 2n ** 64n - 1n, 2n ** 64n];
function uint(bits) {
  if (rand() < 0.4) {
    const e = EDGES[below(EDGES.length)];
    if (e < 1n << BigInt(bits)) return e;
  }
  const width = 1 + below(bits / 8);
  let v = 0n;
  for (let i = 0; i < width; i++) v = (v << 8n) | BigInt(below(256));
  return v;
}
const be32 = (v) => Buffer.from(v.toString(16).padStart(64, '0'), 'hex');
const LENGTHS = [0, 1, 2, 23, 24, 56, 256];
const byteString = () => bytes(LENGTHS[below(LENGTHS.length)]);

// Each generator gives [cbor value, our JSON text].
const jhex = (b) => `"0x${hex(b)}"`;
const juint256 = (v) => `"0x${v.toString(16)}"`;
function pairs(fields) {
  return [new Map(fields.map(([k, c]) => [k, c])), `{${fields.map(([k, , j]) => `"${k}":${j}`).join(',')}}`];
}

function header() {
  const f = [];
  const h32 = (k) => { const b = bytes(32); f.push([k, b, jhex(b)]); };
  const u64 = (k) => { const v = uint(64); f.push([k, v, v.toString()]); };
  h32('parent_hash');
  h32('ommers_hash');
  const beneficiary = bytes(20);
  f.push(['beneficiary', beneficiary, jhex(beneficiary)]);
  h32('state_root');
  h32('transactions_root');
  h32('receipts_root');
  const bloom = sparse(256);
  f.push(['logs_bloom', bloom, jhex(bloom)]);
  const difficulty = rand() < 0.7 ? 0n : uint(256);
  f.push(['difficulty', be32(difficulty), juint256(difficulty)]);
  u64('number');
  u64('gas_limit');
  u64('gas_used');
  u64('timestamp');
  const extra = bytes(below(33));
  f.push(['extra_data', extra, jhex(extra)]);
  h32('mix_hash');
  u64('nonce');
  const fee = uint(128);
  f.push(['base_fee_per_gas', fee, fee.toString()]);
  return pairs(f);
}

function signature() {
  const r = uint(256), s = uint(256), y = rand() < 0.5;
  return pairs([['r', be32(r), juint256(r)], ['s', be32(s), juint256(s)], ['y_parity', y, String(y)]]);
}

function kind() {
  if (rand() < 0.4) {
    const g = uint(128);
    const [fees, feesJson] = pairs([['gas_price', g, g.toString()]]);
    return pairs([['Legacy', fees, feesJson]]);
  }
  const max = uint(128), prio = uint(128);
  const [fees, feesJson] = pairs([['max_fee_per_gas', max, max.toString()], ['max_priority_fee_per_gas', prio, prio.toString()]]);
  return pairs([['Eip1559', fees, feesJson]]);
}

function transaction() {
  const [k, kj] = kind();
  const chainId = uint(64), nonce = uint(64), gas = uint(64), value = uint(256);
  const to = rand() < 0.2 ? null : bytes(20);
  const input = byteString();
  const [sig, sigJson] = signature();
  return pairs([
    ['kind', k, kj],
    ['chain_id', chainId, chainId.toString()],
    ['nonce', nonce, nonce.toString()],
    ['gas_limit', gas, gas.toString()],
    ['to', to, to === null ? 'null' : jhex(to)],
    ['value', be32(value), juint256(value)],
    ['input', input, jhex(input)],
    ['signature', sig, sigJson],
  ]);
}

function evidence() {
  const pubkey = bytes(32), height = uint(64), round = uint(32);
  const f = [['pubkey', pubkey, jhex(pubkey)], ['height', height, height.toString()], ['round', round, round.toString()]];
  for (const k of ['vote_a', 'sig_a', 'vote_b', 'sig_b']) {
    const b = k.startsWith('sig') ? bytes(64) : byteString();
    f.push([k, b, jhex(b)]);
  }
  return pairs(f);
}

function list(n, gen) {
  const items = Array.from({ length: n }, gen);
  return [items.map((i) => i[0]), `[${items.map((i) => i[1]).join(',')}]`];
}

function bft() {
  const commit = byteString();
  const signers = Array.from({ length: below(5) }, () => bytes(32));
  const [ev, evJson] = list(below(3), evidence);
  return pairs([
    ['last_commit', commit, jhex(commit)],
    ['last_commit_signers', signers, `[${signers.map(jhex).join(',')}]`],
    ['evidence', ev, evJson],
  ]);
}

function block(i) {
  const [h, hj] = header();
  const [txs, txsJson] = list(i < 4 ? i : below(4), transaction);
  const sealed = i % 2 === 1;
  const withBft = i % 4 >= 2;
  const f = [['header', h, hj], ['transactions', txs, txsJson]];
  if (sealed) { const [s, sj] = signature(); f.push(['seal', s, sj]); }
  else f.push(['seal', null, 'null']);
  if (withBft) { const [b, bj] = bft(); f.push(['bft', b, bj]); }
  return pairs(f);
}

const blocks = [];
for (let i = 0; i < 24; i++) {
  const [value, json] = block(i);
  blocks.push({ json, cbor: hex(cbor.Encoder.encodeOne(value, { collapseBigIntegers: true })) });
}

const doc = { generated_by: 'tools/oracles/cbor_blocks.mjs; do not edit', blocks };
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 1) + '\n');
