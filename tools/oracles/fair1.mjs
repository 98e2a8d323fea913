// Proposer selection from the switch height on, judged by @noble/hashes
// SHA-256 and BigInt arithmetic: the draw loop exactly as first stated (from
// draw 0, refilling the candidate list when it runs empty), over seeded sets
// with zero powers, a single nonzero power, powers near 2^63 and 1 to 100
// validators, heights around the switch and rounds up to ten cycles.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { sha256 } from '@noble/hashes/sha2.js';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/consensus-bft/tests/data/fair1.json');

let state = 0x1f2e3d4c;
function next32() {
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state;
}
const below = (n) => next32() % n;
const big64 = () => (BigInt(next32()) << 32n) | BigInt(next32());

const FAIR1 = 1100000n;
const TAG = new TextEncoder().encode('tessaril/fair-1/proposer');

function be64(x) {
  const b = new Uint8Array(8);
  for (let i = 7; i >= 0; i--) { b[i] = Number(x & 0xffn); x >>= 8n; }
  return b;
}

// Every pick of rounds 0 .. rounds - 1, in one pass of the loop.
function picks(powers, height, rounds) {
  const n = BigInt(powers.length);
  const out = [];
  if (height < FAIR1 || powers.every((p) => p === 0n)) {
    for (let r = 0n; r < BigInt(rounds); r++) {
      const i = height < FAIR1 ? ((height === 0n ? 0n : height - 1n) + r) % n : (height + r - 1n) % n;
      out.push(Number(i));
    }
    return out;
  }
  let cand = [];
  for (let k = 0n; out.length < rounds; k++) {
    if (cand.length === 0) powers.forEach((p, i) => { if (p !== 0n) cand.push(i); });
    const total = cand.reduce((s, i) => s + powers[i], 0n);
    const msg = new Uint8Array(40);
    msg.set(TAG, 0); msg.set(be64(height), 24); msg.set(be64(k), 32);
    const d = sha256(msg);
    let x = 0n;
    for (let i = 0; i < 16; i++) x = (x << 8n) | BigInt(d[i]);
    x %= total;
    let j = 0;
    while (x >= powers[cand[j]]) { x -= powers[cand[j]]; j++; }
    out.push(cand[j]);
    cand.splice(j, 1);
  }
  return out;
}

const cases = [];
for (let t = 0; t < 2000; t++) {
  const kind = t % 5;
  let n = t % 10 === 9 ? 1 + below(100) : 1 + below(12);
  let powers;
  if (kind === 0) powers = Array.from({ length: n }, () => BigInt(below(3)));            // many zeros
  if (kind === 1) { powers = Array.from({ length: n }, () => 0n); powers[below(n)] = BigInt(1 + below(1000)); }
  if (kind === 2) { n = Math.min(n, 2); powers = Array.from({ length: n }, () => (1n << 62n) + (big64() & ((1n << 62n) - 1n))); }
  if (kind === 3) powers = Array.from({ length: n }, () => BigInt(1 + below(100000)));
  if (kind === 4) powers = Array.from({ length: n }, () => (below(4) === 0 ? 0n : big64() % (1n << 56n)));
  const m = powers.filter((p) => p !== 0n).length || powers.length;
  const height = FAIR1 - 5n + BigInt(below(12));
  const rounds = 10 * m + 1;
  const all = picks(powers, height, rounds);
  const sample = new Set([0, m - 1, m, rounds - 1]);
  while (sample.size < Math.min(rounds, 16)) sample.add(below(rounds));
  const rs = [...sample].sort((a, b) => a - b);
  cases.push({ powers: powers.map(String), height: String(height), rounds: rs, proposers: rs.map((r) => all[r]) });
}

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify({ generated_by: 'tools/oracles/fair1.mjs; do not edit', cases }) + '\n');
