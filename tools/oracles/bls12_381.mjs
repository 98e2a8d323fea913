// BLS12-381 cases judged by @noble/curves: compressed G1/G2 encodings of
// random points (with their affine coordinates), encodings that must be
// refused (flag patterns, x >= p, x off the curve, points outside the order-r
// subgroup), and pairing product checks.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bls12_381 } from '@noble/curves/bls12-381.js';
import { splitmix64 } from './lib/prng.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../platform/bls12_381/tests/data/bls12_381.json');

const { G1, G2, fields } = bls12_381;
const { Fp, Fp2, Fp12 } = fields;
const P = Fp.ORDER;
const R = G1.Point.Fn.ORDER;

const { randBelow } = splitmix64(0xb15123812381n);
const randScalar = () => 1n + randBelow(R - 1n);
const fe = (v) => v.toString(16).padStart(96, '0');

// noble must refuse it too, or the case is not a refusal.
function refused(group, hex) {
  try {
    group.Point.fromHex(hex).assertValidity();
    return false;
  } catch {
    return true;
  }
}
const withFlags = (hex, flags) => (parseInt(hex.slice(0, 2), 16) | flags).toString(16).padStart(2, '0') + hex.slice(2);

const g1 = [];
for (let i = 0; i < 5; i++) {
  const pt = G1.Point.BASE.multiply(randScalar());
  const a = pt.toAffine();
  g1.push({ name: `random ${i}`, compressed: pt.toHex(true), x: fe(a.x), y: fe(a.y) });
}
g1.push({ name: 'infinity', compressed: 'c0' + '00'.repeat(47), infinity: true });
{
  const base = G1.Point.BASE.toHex(true);
  const push = (name, hex, error) => {
    if (!refused(G1, hex)) throw new Error(`noble accepts ${name}`);
    g1.push({ name, compressed: hex, error });
  };
  push('compression flag clear', '17' + base.slice(2), 'BadFlags');
  push('infinity with the sign bit', 'e0' + '00'.repeat(47), 'BadFlags');
  push('infinity with a non-zero byte', 'c0' + '00'.repeat(46) + '01', 'BadFlags');
  push('x equal to p', withFlags(fe(P), 0x80), 'NonCanonical');
  push('x above p', withFlags(fe(P + 5n), 0xa0), 'NonCanonical');
  // x with x^3 + 4 not a square; and a curve point outside G1.
  let offCurve, outside;
  for (let x = 1n; !offCurve || !outside; x++) {
    const rhs = Fp.add(Fp.mul(Fp.sqr(x), x), 4n);
    let y;
    try { y = Fp.sqrt(rhs); } catch { y = undefined; }
    if (y === undefined || Fp.sqr(y) !== rhs) {
      offCurve ??= x;
      continue;
    }
    const pt = G1.Point.fromAffine({ x, y });
    if (!outside && !pt.isTorsionFree()) outside = x;
  }
  push('x off the curve', withFlags(fe(offCurve), 0x80), 'NotOnCurve');
  push('curve point outside G1', withFlags(fe(outside), 0x80), 'NotInSubgroup');
}

const fe2 = (v) => fe(v.c1) + fe(v.c0);
const g2 = [];
for (let i = 0; i < 4; i++) {
  const pt = G2.Point.BASE.multiply(randScalar());
  const a = pt.toAffine();
  g2.push({ name: `random ${i}`, compressed: pt.toHex(true), x: fe2(a.x), y: fe2(a.y) });
}
g2.push({ name: 'infinity', compressed: 'c0' + '00'.repeat(95), infinity: true });
{
  const base = G2.Point.BASE.toHex(true);
  const push = (name, hex, error) => {
    if (!refused(G2, hex)) throw new Error(`noble accepts ${name}`);
    g2.push({ name, compressed: hex, error });
  };
  push('compression flag clear', '13' + base.slice(2), 'BadFlags');
  push('infinity with a non-zero byte', 'c0' + '00'.repeat(94) + '01', 'BadFlags');
  push('x.c1 equal to p', withFlags(fe(P), 0x80) + base.slice(96), 'NonCanonical');
  push('x.c0 equal to p', base.slice(0, 96) + fe(P), 'NonCanonical');
  const b = Fp2.mul(Fp2.fromBigTuple([4n, 4n]), Fp2.ONE);
  let offCurve, outside;
  for (let n = 1n; !offCurve || !outside; n++) {
    const x = Fp2.fromBigTuple([n, 1n]);
    const rhs = Fp2.add(Fp2.mul(Fp2.sqr(x), x), b);
    let y;
    try { y = Fp2.sqrt(rhs); } catch { y = undefined; }
    if (y === undefined || !Fp2.eql(Fp2.sqr(y), rhs)) {
      offCurve ??= x;
      continue;
    }
    const pt = G2.Point.fromAffine({ x, y });
    if (!outside && !pt.isTorsionFree()) outside = x;
  }
  push('x off the twist', withFlags(fe2(offCurve), 0x80), 'NotOnCurve');
  push('twist point outside G2', withFlags(fe2(outside), 0x80), 'NotInSubgroup');
}

const pairing = [];
function pairCase(name, pairs) {
  const live = pairs.filter(([p, q]) => !p.is0() && !q.is0()).map(([g1, g2]) => ({ g1, g2 }));
  const ok = live.length === 0 || Fp12.eql(bls12_381.pairingBatch(live), Fp12.ONE);
  pairing.push({ name, pairs: pairs.map(([p, q]) => [p.toHex(true), q.toHex(true)]), output: ok });
}
{
  const a = randScalar(), b = randScalar();
  const g1k = (k) => G1.Point.BASE.multiply(k), g2k = (k) => G2.Point.BASE.multiply(k);
  pairCase('e(aP, bQ) e(-abP, Q)', [[g1k(a), g2k(b)], [g1k(a * b % R).negate(), G2.Point.BASE]]);
  pairCase('off by one', [[g1k(a), g2k(b)], [g1k((a * b + 1n) % R).negate(), G2.Point.BASE]]);
  pairCase('single pair', [[g1k(a), g2k(b)]]);
  pairCase('infinity beside a balanced pair', [[G1.Point.ZERO, g2k(a)], [g1k(b), g2k(a)], [g1k(a), g2k(b).negate()]]);
}

const doc = { generated_by: 'tools/oracles/bls12_381.mjs; do not edit', g1, g2, pairing };
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 1) + '\n');
