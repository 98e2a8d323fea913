// Ed25519 verdicts by @noble/curves with ZIP-215 decoding, the judge of
// platform/ed25519: RFC 8032 vectors, keys and signatures derived from
// seeds, and verification cases that exercise the permissive rules
// (non-canonical encodings, small-order and mixed-order points, s >= L).
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ed25519 } from '@noble/curves/ed25519.js';
import { sha512 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils.js';
import { xorshift32 } from './lib/prng.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../platform/ed25519/tests/data/ed25519.json');

const Point = ed25519.Point;
const P = 2n ** 255n - 19n;
const L = 2n ** 252n + 27742317777372353535851937790883648493n;

// Deterministic bytes (xorshift32): rerunning reproduces the file.
const { randomBytes } = xorshift32(0x2545f491);

const leToBig = (b) => { let x = 0n; for (let i = b.length - 1; i >= 0; i--) x = (x << 8n) | BigInt(b[i]); return x; };
const bigToLe = (x, n = 32) => { const b = new Uint8Array(n); for (let i = 0; i < n; i++) { b[i] = Number(x & 0xffn); x >>= 8n; } return b; };
const mod = (a, m) => ((a % m) + m) % m;
const concat = (...xs) => { const n = xs.reduce((s, x) => s + x.length, 0); const r = new Uint8Array(n); let o = 0; for (const x of xs) { r.set(x, o); o += x.length; } return r; };
const challenge = (R, A, M) => mod(leToBig(sha512(concat(R, A, M))), L);
const mul = (pt, k) => (k === 0n ? Point.ZERO : pt.multiply(mod(k, L) === 0n ? L : k));

function verdict(pub, msg, sig, zip215) {
  try { return ed25519.verify(sig, msg, pub, { zip215 }); } catch { return false; }
}
function decodes(bytes) {
  try { Point.fromBytes(bytes, true); return true; } catch { return false; }
}

// RFC 8032 section 7.1, tests 1 to 3 and "SHA(abc)".
const RFC8032 = [
  ['9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60', ''],
  ['4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb', '72'],
  ['c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7', 'af82'],
  ['833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42',
   'ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f'],
];
const RFC8032_SIGS = [
  'e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b',
  '92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00',
  '6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a',
  'dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704',
];

const keys = [];
function addKey(name, seed, msg) {
  const pub = ed25519.getPublicKey(seed);
  const sig = ed25519.sign(msg, seed);
  keys.push({ name, seed: bytesToHex(seed), public_key: bytesToHex(pub), message: bytesToHex(msg), signature: bytesToHex(sig) });
  return { seed, pub, msg, sig };
}
RFC8032.forEach(([seed, msg], i) => {
  const k = addKey(`rfc8032 ${i + 1}`, hexToBytes(seed), hexToBytes(msg));
  if (bytesToHex(k.sig) !== RFC8032_SIGS[i]) throw new Error(`rfc8032 vector ${i + 1} disagrees`);
});
const randomKeys = [];
for (let i = 0; i < 24; i++) {
  const len = [0, 1, 31, 32, 33, 64, 100, 1000][i % 8];
  randomKeys.push(addKey(`random ${i}`, randomBytes(32), randomBytes(len)));
}

const cases = [];
function addCase(name, pub, msg, sig) {
  cases.push({
    name, public_key: bytesToHex(pub), message: bytesToHex(msg), signature: bytesToHex(sig),
    zip215: verdict(pub, msg, sig, true), rfc8032: verdict(pub, msg, sig, false),
  });
}
const flip = (b, i, bit = 1) => { const c = Uint8Array.from(b); c[i] ^= bit; return c; };

for (const [i, k] of randomKeys.slice(0, 6).entries()) {
  addCase(`valid ${i}`, k.pub, k.msg, k.sig);
  addCase(`message changed ${i}`, k.pub, k.msg.length ? flip(k.msg, 0) : Uint8Array.of(0), k.sig);
  addCase(`R changed ${i}`, k.pub, k.msg, flip(k.sig, 1));
  addCase(`s changed ${i}`, k.pub, k.msg, flip(k.sig, 40));
  addCase(`key changed ${i}`, flip(k.pub, 3), k.msg, k.sig);
  // s + L names the same residue but is not a canonical scalar.
  const s = leToBig(k.sig.slice(32));
  addCase(`s plus L ${i}`, k.pub, k.msg, concat(k.sig.slice(0, 32), bigToLe(s + L)));
}
{
  const k = randomKeys[6];
  addCase('s equal to L', k.pub, k.msg, concat(k.sig.slice(0, 32), bigToLe(L)));
  addCase('s all ones', k.pub, k.msg, concat(k.sig.slice(0, 32), new Uint8Array(32).fill(0xff)));
}

// The eight points of small order: multiples of a point of order 8, found
// as L times a point off the prime-order subgroup.
function torsionGenerator() {
  for (let y = 2n; ; y++) {
    const enc = bigToLe(y);
    if (!decodes(enc)) continue;
    const p = Point.fromBytes(enc, true);
    const t = p.multiply(L - 1n).add(p);
    if (!t.multiplyUnsafe(4n).equals(Point.ZERO)) return t;
  }
}
const T8 = torsionGenerator();
const torsion = [Point.ZERO];
for (let i = 1; i < 8; i++) torsion.push(torsion[i - 1].add(T8));

// Every encoding of a point that ZIP-215 decoding accepts: the canonical
// one, y + p where it stays below 2^255, and either sign bit when x = 0.
function encodings(pt) {
  const { x, y } = pt.toAffine();
  const ys = [y];
  if (y + P < 2n ** 255n) ys.push(y + P);
  const signs = x === 0n ? [0n, 1n] : [x & 1n];
  const encs = [];
  for (const yy of ys) for (const s of signs) encs.push(bigToLe(yy | (s << 255n)));
  return encs;
}
const smallOrderEncodings = torsion.flatMap(encodings);
const zcash = new TextEncoder().encode('Zcash');
for (const [ia, a] of smallOrderEncodings.entries()) {
  for (const [ir, r] of smallOrderEncodings.entries()) {
    addCase(`small order A ${ia} R ${ir}, s = 0`, a, zcash, concat(r, new Uint8Array(32)));
  }
}

// Mixed order: a key or nonce point with a small-order component. Only the
// cofactored equation holds for these signatures.
for (let i = 0; i < 8; i++) {
  const a = leToBig(randomBytes(32)) % L;
  const r = leToBig(randomBytes(32)) % L;
  const msg = randomBytes(20);
  const T = torsion[1 + (i % 7)];
  const mixedKey = i % 2 === 0;
  const A = mixedKey ? mul(Point.BASE, a).add(T) : mul(Point.BASE, a);
  const R = mixedKey ? mul(Point.BASE, r) : mul(Point.BASE, r).add(T);
  const Ab = A.toBytes(), Rb = R.toBytes();
  const s = mod(r + challenge(Rb, Ab, msg) * a, L);
  addCase(`mixed order ${mixedKey ? 'key' : 'R'} ${i}`, Ab, msg, concat(Rb, bigToLe(s)));
}

// A small-order key written non-canonically, with a real nonce point: the
// equation reduces to sB = R.
for (const [ia, a] of smallOrderEncodings.entries()) {
  const r = leToBig(randomBytes(32)) % L;
  const Rb = mul(Point.BASE, r).toBytes();
  addCase(`small order key ${ia} with a real R`, a, zcash, concat(Rb, bigToLe(r)));
}

// Decoding of every 255-bit y below 19 + p and below 19, with both sign
// bits: the region where non-canonical encodings live.
const decoding = [];
for (const base of [0n, P]) {
  for (let t = 0n; t < 19n; t++) {
    for (const s of [0n, 1n]) {
      const enc = bigToLe((base + t) | (s << 255n));
      decoding.push({ encoding: bytesToHex(enc), valid: decodes(enc) });
    }
  }
}
for (let i = 0; i < 16; i++) {
  const enc = randomBytes(32);
  decoding.push({ encoding: bytesToHex(enc), valid: decodes(enc) });
}

mkdirSync(dirname(out), { recursive: true });
const doc = { generated_by: 'tools/oracles/ed25519.mjs; do not edit', keys, verify_cases: cases, point_decoding: decoding };
writeFileSync(out, JSON.stringify(doc, null, 1) + '\n');
console.log(`wrote ${out}: ${keys.length} keys, ${cases.length} cases, ${decoding.length} encodings`);
