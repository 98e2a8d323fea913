// Recoverable secp256k1 signatures over already-hashed 32-byte digests, by
// @noble/curves: the judge of platform/secp256k1's signer and recovery.
//
// The node's nonce rule feeds the 32 digest bytes to the RFC 6979 generator
// as they stand, while noble (like most signers) reduces the digest modulo n
// first; the two differ only for a digest >= n. For those digests the
// generator below draws k by the unreduced rule and noble's curve arithmetic
// makes the signature; for digests < n the same generator must agree with
// noble's own signer, which checks the generator.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hmac } from '@noble/hashes/hmac.js';
import { bytesToHex, concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../platform/secp256k1/tests/data/seals.json');

const Point = secp256k1.Point;
const n = Point.CURVE().n;
const p = Point.CURVE().p;
const HALF_N = n / 2n;

// Deterministic bytes: SHA-256 of a label and a counter.
let counter = 0;
function randomBytes32() {
  const c = new Uint8Array(4);
  new DataView(c.buffer).setUint32(0, counter++);
  return sha256(concatBytes(utf8ToBytes('tessaril seals fixture'), c));
}

const toBig = (b) => BigInt('0x' + (bytesToHex(b) || '0'));
const to32 = (x) => {
  const hex = x.toString(16).padStart(64, '0');
  return Uint8Array.from(hex.match(/../g).map((h) => parseInt(h, 16)));
};
const mod = (a, m) => ((a % m) + m) % m;
function inv(a, m) {
  let [x0, x1, r0, r1] = [0n, 1n, m, mod(a, m)];
  while (r1 !== 0n) {
    const q = r0 / r1;
    [r0, r1] = [r1, r0 - q * r1];
    [x0, x1] = [x1, x0 - q * x1];
  }
  return mod(x0, m);
}

// RFC 6979 with HMAC-SHA-256, the digest bytes taken unreduced.
function nonceUnreduced(secret, digest) {
  let K = new Uint8Array(32);
  let V = new Uint8Array(32).fill(1);
  K = hmac(sha256, K, concatBytes(V, Uint8Array.of(0), secret, digest));
  V = hmac(sha256, K, V);
  K = hmac(sha256, K, concatBytes(V, Uint8Array.of(1), secret, digest));
  V = hmac(sha256, K, V);
  for (;;) {
    V = hmac(sha256, K, V);
    const k = toBig(V);
    if (k >= 1n && k < n) return k;
    K = hmac(sha256, K, concatBytes(V, Uint8Array.of(0)));
    V = hmac(sha256, K, V);
  }
}

function signUnreduced(secret, digest) {
  const x = toBig(secret);
  const k = nonceUnreduced(secret, digest);
  const R = Point.BASE.multiply(k).toAffine();
  const r = mod(R.x, n);
  const e = mod(toBig(digest), n);
  let s = mod(inv(k, n) * (e + r * x), n);
  let recovery = Number(R.y & 1n);
  if (s > HALF_N) {
    s = n - s;
    recovery ^= 1;
  }
  if (r === 0n || s === 0n || R.x >= n) throw new Error('degenerate signature');
  return { r, s, recovery };
}

function publicKey64(secret) {
  return secp256k1.getPublicKey(secret, false).slice(1);
}

function signCase(secret, digest) {
  const ours = signUnreduced(secret, digest);
  const compact = concatBytes(to32(ours.r), to32(ours.s));
  const opts = { prehash: false, lowS: true };
  const pub = publicKey64(secret);
  if (!secp256k1.verify(compact, digest, concatBytes(Uint8Array.of(4), pub), opts))
    throw new Error('noble rejects the signature');
  const recovered = secp256k1.recoverPublicKey(
    concatBytes(Uint8Array.of(ours.recovery), compact), digest, { prehash: false });
  if (bytesToHex(recovered) !== bytesToHex(secp256k1.getPublicKey(secret, true)))
    throw new Error('noble recovers another key');
  const noble = secp256k1.sign(digest, secret, { ...opts, format: 'recovered' });
  const entry = {
    secret: bytesToHex(secret),
    digest: bytesToHex(digest),
    r: bytesToHex(to32(ours.r)),
    s: bytesToHex(to32(ours.s)),
    recovery: ours.recovery,
    public_key: bytesToHex(pub),
    address: bytesToHex(keccak_256(pub).slice(12)),
  };
  if (toBig(digest) < n) {
    if (bytesToHex(noble) !== bytesToHex(concatBytes(Uint8Array.of(ours.recovery), compact)))
      throw new Error('the nonce generator disagrees with noble');
  } else {
    // What a signer that reduces the digest first would give: must differ.
    entry.reduced_digest_signature = bytesToHex(noble.slice(1));
  }
  return entry;
}

function randomSecret() {
  for (;;) {
    const b = randomBytes32();
    const v = toBig(b);
    if (v >= 1n && v < n) return b;
  }
}

const signatures = [];
for (let i = 0; i < 100; i++) signatures.push(signCase(randomSecret(), randomBytes32()));
// Digests at and above the group order.
for (const d of [n, n + 1n, n + 0x1234n, 2n ** 256n - 1n]) signatures.push(signCase(randomSecret(), to32(d)));

// The smallest x >= 1 with no curve point (x^3 + 7 is no square mod p).
function powmod(b, e, m) {
  let r = 1n;
  b = mod(b, m);
  for (; e > 0n; e >>= 1n, b = (b * b) % m) if (e & 1n) r = (r * b) % m;
  return r;
}
let notX = 1n;
while (powmod(notX ** 3n + 7n, (p - 1n) / 2n, p) === 1n) notX++;

// s = floor(n / 2) is the largest accepted s: recovery with it gives the key
// noble recovers.
const halfDigest = randomBytes32();
const halfR = signatures[0].r;
const halfCompact = concatBytes(to32(toBig(Buffer.from(halfR, 'hex'))), to32(HALF_N));
const halfKey = secp256k1.Signature.fromBytes(halfCompact, 'compact').addRecoveryBit(0).recoverPublicKey(halfDigest);

const doc = {
  generated_by: 'tools/oracles/seals.mjs; do not edit',
  order: bytesToHex(to32(n)),
  half_order: bytesToHex(to32(HALF_N)),
  r_not_on_curve: bytesToHex(to32(notX)),
  half_order_recovery: {
    digest: bytesToHex(halfDigest),
    r: halfR,
    s: bytesToHex(to32(HALF_N)),
    recovery: 0,
    public_key: bytesToHex(halfKey.toBytes(false).slice(1)),
  },
  signatures,
};
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 1) + '\n');
