// The legacy proposer lottery judged by @noble/hashes' Keccak-256 and BigInt
// arithmetic: for random validator sets (some stakes zero, some so large the
// total wraps modulo 2^256), parent hashes, heights and rounds, the fixture
// holds the 48-byte seed input, the seed, the target and the chosen proposer.
// Also EIP-55 checksum forms of random addresses from ethers, the form the
// chain's messages name validators in.
// Deterministic: a fixed-seed PRNG, no clock.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { getAddress } from 'ethers';
import { mulberry32 } from './lib/prng.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/consensus/tests/data/lottery.json');

const { rand, below } = mulberry32(0x10773e21);
const hex = (b) => Buffer.from(b).toString('hex');
function bytes(n) {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = below(256);
  return b;
}
function bigOf(b) { return b.length === 0 ? 0n : BigInt('0x' + hex(b)); }
const MOD = 1n << 256n;
const U64 = 1n << 64n;
function u64() {
  const pick = below(4);
  if (pick === 0) return BigInt(below(1000));
  if (pick === 1) return U64 - 1n - BigInt(below(3));
  return bigOf(bytes(8));
}
function stake() {
  const pick = below(6);
  if (pick === 0) return 0n;
  if (pick === 1) return MOD - 1n - BigInt(below(1000));    // pushes the total past 2^256
  if (pick === 2) return BigInt(below(10));
  return bigOf(bytes(1 + below(16)));                        // up to 2^128
}
function be64(v) {
  const b = new Uint8Array(8);
  for (let i = 7; i >= 0; i--) { b[i] = Number(v & 0xffn); v >>= 8n; }
  return b;
}

const cases = [];
for (let i = 0; i < 160; i++) {
  const n = 1 + below(7);
  const addrs = new Set();
  const set = [];
  while (set.length < n) {
    const a = hex(bytes(20));
    if (addrs.has(a)) continue;
    addrs.add(a);
    set.push({ address: '0x' + a, stake: stake() });
  }
  if (i % 10 === 0) for (const v of set) v.stake = 0n;     // the all-zero path
  set.sort((x, y) => (x.address < y.address ? -1 : 1));
  const parent = bytes(32);
  const height = u64();
  const round = i % 3 === 0 ? BigInt(below(4)) : u64();
  const input = new Uint8Array([...parent, ...be64(height), ...be64(round)]);
  const seed = bigOf(keccak_256(input));
  let total = 0n;
  for (const v of set) total = (total + v.stake) % MOD;
  let proposer;
  let target = null;
  if (total === 0n) {
    proposer = set[Number(((height + round) % U64) % BigInt(n))].address;
  } else {
    target = seed % total;
    let running = 0n;
    for (const v of set) {
      running = (running + v.stake) % MOD;
      if (running > target) { proposer = v.address; break; }
    }
    if (proposer === undefined) proposer = set[set.length - 1].address;
  }
  cases.push({
    set: set.map((v) => ({ address: v.address, stake: v.stake.toString() })),
    parent_hash: '0x' + hex(parent),
    height: height.toString(),
    round: round.toString(),
    seed_input: '0x' + hex(input),
    seed: seed.toString(),
    total_stake: total.toString(),
    target: target === null ? null : target.toString(),
    proposer,
  });
}

const checksums = [];
for (let i = 0; i < 40; i++) {
  const a = '0x' + hex(i === 0 ? new Uint8Array(20) : bytes(20));
  checksums.push({ address: a, checksum: getAddress(a) });
}

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify({
  generated_by: 'tools/oracles/lottery.mjs; do not edit',
  cases,
  checksums,
}, null, 1) + '\n');
