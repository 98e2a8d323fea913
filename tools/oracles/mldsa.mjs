// ML-DSA signatures and verdicts by @noble/post-quantum: the judge of
// platform/mldsa's verifier. Per parameter set: one key from a fixed seed,
// two deterministic signatures, and cases that change the message, the
// context or bytes of a signature, each with noble's verdict. A case names
// its base signature and lists byte writes [offset, value] to apply to it,
// so the file stays small.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ml_dsa44, ml_dsa65, ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, utf8ToBytes } from '@noble/hashes/utils.js';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../platform/mldsa/tests/data/mldsa.json');

const SETS = [
  { name: 'ML-DSA-44', impl: ml_dsa44, k: 4, l: 4, omega: 80, ctilde: 32, gamma1Bits: 17, beta: 78 },
  { name: 'ML-DSA-65', impl: ml_dsa65, k: 6, l: 5, omega: 55, ctilde: 48, gamma1Bits: 19, beta: 196 },
  { name: 'ML-DSA-87', impl: ml_dsa87, k: 8, l: 7, omega: 75, ctilde: 64, gamma1Bits: 19, beta: 120 },
];

const MESSAGE = Uint8Array.from({ length: 64 }, (_, i) => (i * 31 + 7) & 0xff);
const CONTEXT = utf8ToBytes('tessaril');
const OTHER_CONTEXT = utf8ToBytes('tessarim');
const LONGEST_CONTEXT = Uint8Array.from({ length: 255 }, (_, i) => (i * 7 + 1) & 0xff);

function verdict(impl, sig, msg, pk, context) {
  try {
    return impl.verify(sig, msg, pk, { context });
  } catch {
    return false;  // noble throws on some malformed inputs; the verdict is a refusal
  }
}

function buildSet(set) {
  const { impl, k, omega, ctilde, gamma1Bits, beta } = set;
  const seed = sha256(utf8ToBytes('tessaril mldsa fixture ' + set.name));
  const { publicKey, secretKey } = impl.keygen(seed);
  const bases = [
    { message: new Uint8Array(0), context: new Uint8Array(0) },
    { message: MESSAGE, context: CONTEXT },
    // The longest context, for one set only: the fixture stays small.
    ...(set.name === 'ML-DSA-44' ? [{ message: MESSAGE, context: LONGEST_CONTEXT }] : []),
  ].map((b) => ({ ...b, signature: impl.sign(b.message, secretKey, { extraEntropy: false, context: b.context }) }));

  const sigLen = bases[0].signature.length;
  const hintStart = sigLen - omega - k;  // omega index bytes, then k cumulative counts
  const zStart = ctilde;
  const zBits = gamma1Bits + 1;

  const cases = [];
  function add(name, baseIndex, { message, context, writes = [] } = {}) {
    const base = bases[baseIndex];
    const sig = base.signature.slice();
    for (const [off, val] of writes) sig[off] = val;
    const msg = message ?? base.message;
    const ctx = context ?? base.context;
    const entry = { name, signature: baseIndex, writes };
    if (message) entry.message = bytesToHex(message);
    if (context) entry.context = bytesToHex(context);
    entry.valid = verdict(impl, sig, msg, publicKey, ctx);
    cases.push(entry);
  }

  // The first response coefficient set to the raw value `raw` (z = gamma1 - raw).
  function firstZWrites(raw, sig) {
    let v = sig[zStart] | (sig[zStart + 1] << 8) | (sig[zStart + 2] << 16);
    v = (v & ~((1 << zBits) - 1)) | raw;
    return [[zStart, v & 0xff], [zStart + 1, (v >> 8) & 0xff], [zStart + 2, (v >> 16) & 0xff]];
  }

  const s1 = bases[1].signature;
  const counts = Array.from({ length: k }, (_, i) => s1[hintStart + omega + i]);
  const total = counts[k - 1];
  const row = counts.findIndex((end, i) => end - (i ? counts[i - 1] : 0) >= 2);
  const rowStart = row > 0 ? counts[row - 1] : 0;

  add('valid: empty message, empty context', 0);
  add('valid: message with context', 1);
  if (bases.length > 2) {
    add('valid: context of 255 bytes', 2);
    add('context of 255 bytes, last byte changed', 2,
      { context: LONGEST_CONTEXT.map((b, i) => (i === 254 ? b ^ 1 : b)) });
  }
  add('message byte flipped', 1, { message: MESSAGE.map((b, i) => (i === 0 ? b ^ 1 : b)) });
  add('message empty instead', 1, { message: new Uint8Array(0) });
  add('wrong context', 1, { context: OTHER_CONTEXT });
  add('context left out', 1, { context: new Uint8Array(0) });
  add('context where none was signed', 0, { context: CONTEXT });
  add('commitment hash bit flipped', 1, { writes: [[0, s1[0] ^ 1]] });
  add('commitment hash last byte changed', 1, { writes: [[ctilde - 1, s1[ctilde - 1] ^ 0x80]] });
  add('response byte changed', 1, { writes: [[zStart + 100, s1[zStart + 100] ^ 0x04]] });
  add('response coefficient equal to the bound gamma1 - beta', 1, { writes: firstZWrites(beta, s1) });
  add('response coefficient just inside the bound', 1, { writes: firstZWrites(beta + 1, s1) });
  add('response coefficient equal to gamma1', 1, { writes: firstZWrites(0, s1) });
  add('response coefficient equal to -(gamma1 - 1)', 1, { writes: firstZWrites((1 << zBits) - 1, s1) });
  if (row >= 0) {
    const a = hintStart + rowStart;
    add('hint indices repeated within a row', 1, { writes: [[a + 1, s1[a]]] });
    add('hint indices decreasing within a row', 1, { writes: [[a, s1[a + 1]], [a + 1, s1[a]]] });
  }
  add('hint count above omega', 1, { writes: [[hintStart + omega + k - 1, omega + 1]] });
  if (counts[1] + 1 <= omega && counts[1] > 0)
    add('hint counts decreasing', 1, { writes: [[hintStart + omega, counts[1] + 1]] });
  if (total < omega) add('non-zero padding after the last hint', 1, { writes: [[hintStart + omega - 1, 1]] });
  if (total > 0 && s1[hintStart + total - 1] !== 0)
    add('last hint dropped from the count, left in the padding', 1,
      { writes: [[hintStart + omega + k - 1, total - 1]] });
  add('last hint count lowered and its index cleared', 1,
    { writes: [[hintStart + omega + k - 1, total - 1], [hintStart + total - 1, 0]] });

  return {
    name: set.name,
    public_key: bytesToHex(publicKey),
    signatures: bases.map((b) => ({ message: bytesToHex(b.message), context: bytesToHex(b.context), signature: bytesToHex(b.signature) })),
    cases,
  };
}

const doc = { generated_by: 'tools/oracles/mldsa.mjs; do not edit', sets: SETS.map(buildSet) };
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 1) + '\n');
