// Block headers judged by @ethereumjs/block as London headers (base fee
// present, the nonce as 8 bytes): for each header the fixture holds our
// compact JSON text of it, its RLP encoding and its hash as the library
// computes them. crates/types must read the text, write it back unchanged and
// give the same encoding and hash.
//
// The library refuses two header values that our record carries without
// complaint (the chain state machine judges them, not the record): gas_used
// above gas_limit, and a header at Ethereum mainnet's London activation
// height (12,965,000) whose base fee is not 10^9. The generator keeps clear
// of both.
// Deterministic: a fixed-seed PRNG, no clock.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createBlockHeader } from '@ethereumjs/block';
import { Common, Mainnet, Hardfork } from '@ethereumjs/common';
import { mulberry32 } from './lib/prng.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/types/tests/data/headers.json');
const common = new Common({ chain: Mainnet, hardfork: Hardfork.London });

const { rand, below } = mulberry32(0x4ead3125);
const hex = (b) => Buffer.from(b).toString('hex');
function bytes(n, sparse = false) {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = sparse && rand() < 0.9 ? 0 : below(256);
  return b;
}
// An unsigned integer of up to `bits` bits, often small or on a byte edge.
function uint(bits) {
  const r = rand();
  if (r < 0.1) return 0n;
  if (r < 0.2) return BigInt(below(256));
  if (r < 0.25) return (1n << BigInt(bits)) - 1n;
  const width = 1 + below(bits / 8);
  let v = 0n;
  for (let i = 0; i < width; i++) v = (v << 8n) | BigInt(below(256));
  return v;
}
const EXTRA_LENGTHS = [0, 1, 1, 2, 20, 31, 32];
function extraData() {
  const b = bytes(EXTRA_LENGTHS[below(EXTRA_LENGTHS.length)]);
  if (b.length === 1) b[0] = rand() < 0.5 ? below(128) : 128 + below(128);
  return b;
}

function randomHeader() {
  const gasLimit = uint(64);
  let gasUsed = uint(64);
  if (gasUsed > gasLimit) gasUsed = gasLimit === 0n ? 0n : gasUsed % (gasLimit + 1n);
  let number = uint(64);
  if (number === 12965000n) number += 1n;
  return {
    parent_hash: bytes(32),
    ommers_hash: rand() < 0.5 ? new Uint8Array(32) : bytes(32),
    beneficiary: bytes(20),
    state_root: bytes(32),
    transactions_root: bytes(32),
    receipts_root: bytes(32),
    logs_bloom: bytes(256, true),
    difficulty: uint(256),
    number,
    gas_limit: gasLimit,
    gas_used: gasUsed,
    timestamp: uint(64),
    extra_data: extraData(),
    mix_hash: bytes(32),
    nonce: uint(64),
    base_fee_per_gas: uint(128),
  };
}

const nonceBytes = (v) => Buffer.from(v.toString(16).padStart(16, '0'), 'hex');

// Our compact JSON text: keys in field order, hex lower case, numbers bare
// (the base fee too, beyond 2^53).
function ourJson(h) {
  const parts = [];
  for (const [k, v] of Object.entries(h)) {
    let text;
    if (v instanceof Uint8Array) text = `"0x${hex(v)}"`;
    else if (k === 'difficulty') text = `"0x${v.toString(16)}"`;
    else text = v.toString(10);
    parts.push(`"${k}":${text}`);
  }
  return `{${parts.join(',')}}`;
}

function judge(h) {
  const header = createBlockHeader(
    {
      parentHash: h.parent_hash,
      uncleHash: h.ommers_hash,
      coinbase: h.beneficiary,
      stateRoot: h.state_root,
      transactionsTrie: h.transactions_root,
      receiptTrie: h.receipts_root,
      logsBloom: h.logs_bloom,
      difficulty: h.difficulty,
      number: h.number,
      gasLimit: h.gas_limit,
      gasUsed: h.gas_used,
      timestamp: h.timestamp,
      extraData: h.extra_data,
      mixHash: h.mix_hash,
      nonce: nonceBytes(h.nonce),
      baseFeePerGas: h.base_fee_per_gas,
    },
    { common },
  );
  return { json: ourJson(h), rlp: hex(header.serialize()), hash: hex(header.hash()) };
}

const MAX64 = (1n << 64n) - 1n;
const zero = () => ({
  parent_hash: new Uint8Array(32), ommers_hash: new Uint8Array(32), beneficiary: new Uint8Array(20),
  state_root: new Uint8Array(32), transactions_root: new Uint8Array(32), receipts_root: new Uint8Array(32),
  logs_bloom: new Uint8Array(256), difficulty: 0n, number: 0n, gas_limit: 0n, gas_used: 0n, timestamp: 0n,
  extra_data: new Uint8Array(0), mix_hash: new Uint8Array(32), nonce: 0n, base_fee_per_gas: 0n,
});
const edges = [
  zero(),
  { ...zero(), difficulty: (1n << 256n) - 1n, number: MAX64, gas_limit: MAX64, gas_used: MAX64, timestamp: MAX64,
    nonce: MAX64, base_fee_per_gas: (1n << 128n) - 1n, extra_data: bytes(32), logs_bloom: new Uint8Array(256).fill(255) },
  { ...zero(), extra_data: Uint8Array.of(0x05), nonce: 1n, base_fee_per_gas: 1000000000n },
  { ...zero(), extra_data: Uint8Array.of(0x80), difficulty: 0x7fn, number: 0x80n, base_fee_per_gas: MAX64 + 1n },
];

const headers = edges.map(judge);
for (let i = 0; i < 44; i++) headers.push(judge(randomHeader()));

const doc = { generated_by: 'tools/oracles/headers.mjs; do not edit', headers };
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 1) + '\n');
