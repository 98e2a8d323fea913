// Cases for the standard EVM precompiles 0x01..0x08, judged by @noble/curves,
// @noble/hashes and JavaScript BigInt arithmetic: ECRECOVER over real
// signatures (low and high s) and random (hash, v, r, s) words, SHA-256 and
// RIPEMD-160 over random inputs, MODEXP over random lengths and values with
// the answer from BigInt and the price from the pricing formula evaluated in
// unbounded integers, and BN254 addition, multiplication and pairing checks.
// Every case is the call input as hex with the expected output (or null for
// a refused input) and, where the price depends on the input, the gas.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { bn254 } from '@noble/curves/bn254.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { ripemd160 } from '@noble/hashes/legacy.js';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { splitmix64 } from './lib/prng.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../platform/precompiles/tests/data/precompiles.json');

const { next64, randBelow } = splitmix64(0x9e0c0a11e5n);
const randInt = (n) => Number(next64() % BigInt(n));
function randBytes(n) {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = Number(next64() & 0xffn);
  return b;
}

const hex = (b) => Buffer.from(b).toString('hex');
const word = (v) => v.toString(16).padStart(64, '0');
const fixed = (v, len) => (len === 0 ? '' : v.toString(16).padStart(len * 2, '0'));
const toBig = (b) => (b.length === 0 ? 0n : BigInt('0x' + hex(b)));

// ---- ECRECOVER
const N = secp256k1.Point.Fn.ORDER;
const ecrecover = [];
function addressOf(point) {
  const raw = point.toBytes(false).slice(1);
  return '00'.repeat(12) + hex(keccak_256(raw).slice(12));
}
for (let i = 0; i < 12; i++) {
  const priv = secp256k1.utils.randomSecretKey(randBytes(48));
  const hash = randBytes(32);
  const rec = secp256k1.sign(hash, priv, { prehash: false, format: 'recovered' });
  const r = toBig(rec.slice(1, 33));
  const s = toBig(rec.slice(33, 65));
  const v = 27n + BigInt(rec[0]);
  const addr = addressOf(secp256k1.Point.BASE.multiply(toBig(priv)));
  ecrecover.push({ name: `signature ${i}, low s`, input: hex(hash) + word(v) + word(r) + word(s), output: addr });
  // The same signature with s negated and the parity flipped names the same key.
  const v2 = v === 27n ? 28n : 27n;
  ecrecover.push({ name: `signature ${i}, high s`, input: hex(hash) + word(v2) + word(r) + word(N - s), output: addr });
}
for (let i = 0; i < 12; i++) {
  // Random words: most r have a curve point for one parity, about half do not.
  const hash = randBytes(32);
  const r = randBelow(N - 1n) + 1n;
  const s = randBelow(N - 1n) + 1n;
  const recovery = randInt(2);
  let output = '';
  try {
    const pt = new secp256k1.Signature(r, s, recovery).recoverPublicKey(hash);
    output = addressOf(pt);
  } catch {
    output = '';
  }
  ecrecover.push({ name: `random words ${i}`, input: hex(hash) + word(27n + BigInt(recovery)) + word(r) + word(s), output });
}

// ---- SHA-256 and RIPEMD-160
const hashes = [];
for (const len of [0, 1, 31, 32, 33, 64, 65, 100, 200, 1000]) {
  const data = randBytes(len);
  const words = Math.ceil(len / 32);
  hashes.push({
    input: hex(data),
    sha256: hex(sha256(data)),
    sha256_gas: 60 + 12 * words,
    ripemd160: '00'.repeat(12) + hex(ripemd160(data)),
    ripemd160_gas: 600 + 120 * words,
  });
}

// ---- MODEXP
function modpow(b, e, m) {
  if (m === 0n) return 0n;
  let r = 1n % m;
  b %= m;
  while (e > 0n) {
    if (e & 1n) r = (r * b) % m;
    b = (b * b) % m;
    e >>= 1n;
  }
  return r;
}
const bitLength = (x) => (x === 0n ? 0 : x.toString(2).length);
function modexpGas(baseLen, expLen, modLen, expBytes) {
  const maxLen = BigInt(Math.max(baseLen, modLen));
  const words = (maxLen + 7n) / 8n;
  const complexity = words * words;
  const headLen = Math.min(32, expLen);
  const head = toBig(expBytes.slice(0, headLen));
  const top = head === 0n ? 0n : BigInt(bitLength(head) - 1);
  let iterations = expLen <= 32 ? top : 8n * BigInt(expLen - 32) + top;
  if (iterations < 1n) iterations = 1n;
  const gas = (complexity * iterations) / 3n;
  return Number(gas < 200n ? 200n : gas);
}
const modexp = [];
const LENGTHS = [0, 1, 2, 8, 31, 32, 33, 64, 100, 128, 256];
for (let i = 0; i < 60; i++) {
  const baseLen = LENGTHS[randInt(LENGTHS.length)];
  const expLen = [0, 1, 3, 32, 33, 40][randInt(6)];
  const modLen = LENGTHS[randInt(LENGTHS.length)];
  const base = randBytes(baseLen);
  const exp = randBytes(expLen);
  const mod = randBytes(modLen);
  if (i % 10 === 3 && modLen > 0) mod.fill(0);             // zero modulus
  if (i % 10 === 4 && modLen > 0) { mod.fill(0); mod[modLen - 1] = 1; }  // modulus 1
  if (i % 10 === 5 && expLen > 0) exp.fill(0);             // zero exponent
  if (i % 10 === 6 && modLen > 0) mod[modLen - 1] &= 0xfe;  // even modulus
  const expected = modLen === 0 ? '' : fixed(modpow(toBig(base), toBig(exp), toBig(mod)), modLen);
  const input = word(BigInt(baseLen)) + word(BigInt(expLen)) + word(BigInt(modLen)) + hex(base) + hex(exp) + hex(mod);
  modexp.push({ name: `random ${i}: ${baseLen}/${expLen}/${modLen}`, input, output: expected, gas: modexpGas(baseLen, expLen, modLen, exp) });
}
// Input cut short: the missing tail of the values reads as zeros.
for (let i = 0; i < 10; i++) {
  const baseLen = 1 + randInt(40), expLen = 1 + randInt(40), modLen = 1 + randInt(40);
  const base = randBytes(baseLen), exp = randBytes(expLen), mod = randBytes(modLen);
  const full = hex(base) + hex(exp) + hex(mod);
  const keep = randInt(full.length / 2) * 2;
  const cut = full.slice(0, keep);
  const padded = Buffer.from(cut.padEnd(full.length, '0'), 'hex');
  const b = padded.slice(0, baseLen), e = padded.slice(baseLen, baseLen + expLen), m = padded.slice(baseLen + expLen);
  modexp.push({
    name: `truncated ${i}: ${baseLen}/${expLen}/${modLen} keeps ${keep / 2} value bytes`,
    input: word(BigInt(baseLen)) + word(BigInt(expLen)) + word(BigInt(modLen)) + cut,
    output: fixed(modpow(toBig(b), toBig(e), toBig(m)), modLen),
    gas: modexpGas(baseLen, expLen, modLen, e),
  });
}

// ---- BN254
const { G1, G2 } = bn254;
const R = G1.Point.Fn.ORDER;
const randScalar = () => 1n + randBelow(R - 1n);
function g1hex(pt) {
  if (pt.is0()) return word(0n) + word(0n);
  const a = pt.toAffine();
  return word(a.x) + word(a.y);
}
function g2hex(pt) {
  if (pt.is0()) return word(0n).repeat(4);
  const a = pt.toAffine();
  return word(a.x.c1) + word(a.x.c0) + word(a.y.c1) + word(a.y.c0);
}
const g1 = (k) => G1.Point.BASE.multiply(k);
const g2 = (k) => G2.Point.BASE.multiply(k);
const bn254_add = [];
for (let i = 0; i < 6; i++) {
  const a = g1(randScalar()), b = g1(randScalar());
  bn254_add.push({ input: g1hex(a) + g1hex(b), output: g1hex(a.add(b)) });
}
const bn254_mul = [];
for (let i = 0; i < 6; i++) {
  const a = g1(randScalar()), k = randBelow(1n << 256n);
  const prod = k % R === 0n ? G1.Point.ZERO : a.multiply(k % R);
  bn254_mul.push({ input: g1hex(a) + word(k), output: g1hex(prod) });
}
const bn254_pairing = [];
for (let i = 0; i < 4; i++) {
  // e(aP, bQ) * e(-abP, Q) == 1; perturbing one scalar breaks it.
  const a = randScalar(), b = randScalar();
  const good = g1hex(g1(a)) + g2hex(g2(b)) + g1hex(g1((R - (a * b) % R) % R)) + g2hex(G2.Point.BASE);
  bn254_pairing.push({ input: good, output: word(1n) });
  const bad = g1hex(g1(a)) + g2hex(g2(b)) + g1hex(g1((R - (a * b + 1n) % R) % R)) + g2hex(G2.Point.BASE);
  bn254_pairing.push({ input: bad, output: word(0n) });
}

const doc = {
  generated_by: 'tools/oracles/precompiles.mjs; do not edit',
  ecrecover,
  hashes,
  modexp,
  bn254_add,
  bn254_mul,
  bn254_pairing,
};
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 1) + '\n');
