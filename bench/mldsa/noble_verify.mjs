// Times @noble/post-quantum's ML-DSA verification on the inputs that
// mldsa_bench.cpp uses. Run by hand: node bench/mldsa/noble_verify.mjs
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '../..');
const { ml_dsa44, ml_dsa65, ml_dsa87 } = await import(
  join(root, 'tools/oracles/node_modules/@noble/post-quantum/ml-dsa.js'));
const doc = JSON.parse(readFileSync(join(root, 'platform/mldsa/tests/data/mldsa.json'), 'utf8'));
const impls = { 'ML-DSA-44': ml_dsa44, 'ML-DSA-65': ml_dsa65, 'ML-DSA-87': ml_dsa87 };
const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));

for (const set of doc.sets) {
  const impl = impls[set.name];
  const base = set.signatures[1];
  const [pk, sig, msg, context] = [set.public_key, base.signature, base.message, base.context].map(unhex);
  if (!impl.verify(sig, msg, pk, { context })) throw new Error('fixture does not verify');
  for (let i = 0; i < 50; i++) impl.verify(sig, msg, pk, { context });  // warm up
  let best = Infinity;
  for (let round = 0; round < 5; round++) {
    const n = 200;
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < n; i++) impl.verify(sig, msg, pk, { context });
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / n / 1000);
  }
  console.log(`${set.name.toLowerCase().replace('ml-dsa-', 'mldsa')}_verify/noble ${best.toFixed(1)} us`);
}
