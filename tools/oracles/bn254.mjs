// BN254 (alt_bn128) precompile cases judged by @noble/curves: additions,
// scalar multiplications and pairing product checks over random points, and
// inputs that must be refused (coordinates >= p, points off the curve, twist
// points outside the order-r subgroup). Byte layouts follow the EVM
// precompiles at 0x06..0x08: 32-byte big-endian words, G2 coordinates written
// imaginary part first, infinity as zeros.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bn254 } from '@noble/curves/bn254.js';
import { splitmix64 } from './lib/prng.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../platform/bn254/tests/data/bn254.json');

const { G1, G2, fields } = bn254;
const { Fp, Fp2, Fp12 } = fields;
const P = Fp.ORDER;
const R = G1.Point.Fn.ORDER;

const { randBelow } = splitmix64(0x7e55a4112540254n);
const randScalar = () => 1n + randBelow(R - 1n);

const word = (v) => v.toString(16).padStart(64, '0');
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

// A point of the twist outside G2: the first x = (n, 1) with x^3 + b' square.
function twistPointOutsideG2() {
  const b = Fp2.div(Fp2.fromBigTuple([3n, 0n]), Fp2.fromBigTuple([9n, 1n]));
  for (let n = 1n; ; n++) {
    const x = Fp2.fromBigTuple([n, 1n]);
    const rhs = Fp2.add(Fp2.mul(Fp2.sqr(x), x), b);
    let y;
    try { y = Fp2.sqrt(rhs); } catch { continue; }
    if (y === undefined || !Fp2.eql(Fp2.sqr(y), rhs)) continue;
    const pt = G2.Point.fromAffine({ x, y });
    if (!pt.isTorsionFree()) return word(x.c1) + word(x.c0) + word(y.c1) + word(y.c0);
  }
}

const add = [];
for (let i = 0; i < 6; i++) {
  const a = g1(randScalar()), b = g1(randScalar());
  add.push({ name: `random sum ${i}`, input: g1hex(a) + g1hex(b), output: g1hex(a.add(b)) });
}
{
  const a = g1(randScalar());
  add.push({ name: 'doubling', input: g1hex(a) + g1hex(a), output: g1hex(a.double()) });
  add.push({ name: 'point plus its negation', input: g1hex(a) + g1hex(a.negate()), output: g1hex(G1.Point.ZERO) });
  add.push({ name: 'point plus infinity', input: g1hex(a) + g1hex(G1.Point.ZERO), output: g1hex(a) });
  add.push({ name: 'empty input is infinity plus infinity', input: '', output: g1hex(G1.Point.ZERO) });
  add.push({ name: 'short input padded with zeros', input: g1hex(a), output: g1hex(a) });
  add.push({ name: 'bytes past 128 ignored', input: g1hex(a) + g1hex(a) + 'ff'.repeat(20), output: g1hex(a.double()) });
  add.push({ name: 'x equal to p', input: word(P) + word(2n) + g1hex(a), error: 'InvalidFieldElement' });
  add.push({ name: 'y equal to p + 2', input: word(1n) + word(P + 2n) + g1hex(a), error: 'InvalidFieldElement' });
  add.push({ name: 'point off the curve', input: g1hex(a) + word(1n) + word(3n), error: 'PointNotOnCurve' });
  add.push({ name: 'x zero y non-zero', input: word(0n) + word(2n) + word(0n) + word(0n), error: 'PointNotOnCurve' });
}

const mul = [];
for (let i = 0; i < 6; i++) {
  const a = g1(randScalar()), k = randBelow(1n << 256n);
  mul.push({ name: `random ${i}`, input: g1hex(a) + word(k), output: g1hex(a.multiplyUnsafe(k % R)) });
}
{
  const a = g1(randScalar());
  mul.push({ name: 'scalar zero', input: g1hex(a) + word(0n), output: g1hex(G1.Point.ZERO) });
  mul.push({ name: 'scalar one', input: g1hex(a) + word(1n), output: g1hex(a) });
  mul.push({ name: 'scalar r', input: g1hex(a) + word(R), output: g1hex(G1.Point.ZERO) });
  mul.push({ name: 'scalar r - 1', input: g1hex(a) + word(R - 1n), output: g1hex(a.negate()) });
  mul.push({ name: 'scalar 2^256 - 1', input: g1hex(a) + word((1n << 256n) - 1n),
    output: g1hex(a.multiplyUnsafe(((1n << 256n) - 1n) % R)) });
  mul.push({ name: 'infinity times k', input: g1hex(G1.Point.ZERO) + word(12345n), output: g1hex(G1.Point.ZERO) });
  mul.push({ name: 'scalar missing: padded to zero', input: g1hex(a), output: g1hex(G1.Point.ZERO) });
  mul.push({ name: 'generator, short scalar', input: g1hex(G1.Point.BASE) + '02', output: g1hex(G1.Point.BASE.multiply(2n << 248n)) });
  mul.push({ name: 'point off the curve', input: word(1n) + word(3n) + word(5n), error: 'PointNotOnCurve' });
  mul.push({ name: 'x above p', input: word(P + 1n) + word(2n) + word(5n), error: 'InvalidFieldElement' });
}

function verdict(pairs) {
  const live = pairs.filter(([p, q]) => !p.is0() && !q.is0()).map(([g1, g2]) => ({ g1, g2 }));
  if (live.length === 0) return true;
  return Fp12.eql(bn254.pairingBatch(live), Fp12.ONE);
}
const pairing = [];
function pairCase(name, pairs) {
  pairing.push({ name, input: pairs.map(([p, q]) => g1hex(p) + g2hex(q)).join(''), output: verdict(pairs) });
}
for (let i = 0; i < 3; i++) {
  const a = randScalar(), b = randScalar();
  pairCase(`e(aP, bQ) e(-abP, Q) ${i}`, [[g1(a), g2(b)], [g1(a * b % R).negate(), G2.Point.BASE]]);
}
{
  const a = randScalar(), b = randScalar(), c = randScalar();
  pairCase('three pairs balanced', [[g1(a), g2(b)], [g1(c), g2(a)], [g1((a * b + c * a) % R).negate(), G2.Point.BASE]]);
  pairCase('three pairs off by one', [[g1(a), g2(b)], [g1(c), g2(a)], [g1((a * b + c * a + 1n) % R).negate(), G2.Point.BASE]]);
  pairCase('two pairs unbalanced', [[g1(a), g2(b)], [g1(a).negate(), g2(b + 1n)]]);
  pairCase('single pair of generators', [[G1.Point.BASE, G2.Point.BASE]]);
  pairCase('G1 infinity', [[G1.Point.ZERO, g2(b)]]);
  pairCase('G2 infinity', [[g1(a), G2.Point.ZERO]]);
  pairCase('infinity pair beside a balanced pair', [[G1.Point.ZERO, G2.Point.ZERO], [g1(a), g2(b)], [g1(b).negate(), g2(a)]]);
}
{
  const q = g2hex(g2(randScalar()));
  const p = g1hex(g1(randScalar()));
  const outside = twistPointOutsideG2();
  pairing.push({ name: 'empty input', input: '', output: true });
  pairing.push({ name: 'length not a multiple of 192', input: p + q + '00', error: 'InvalidInputLength' });
  pairing.push({ name: 'twist point outside G2', input: p + outside, error: 'PointNotInSubgroup' });
  pairing.push({ name: 'twist point outside G2 beside G1 infinity', input: word(0n) + word(0n) + outside, error: 'PointNotInSubgroup' });
  pairing.push({ name: 'G2 off the twist', input: p + q.slice(0, 192) + word(1n), error: 'PointNotOnCurve' });
  pairing.push({ name: 'G2 coordinate equal to p', input: p + word(P) + q.slice(64), error: 'InvalidFieldElement' });
  pairing.push({ name: 'G1 off the curve beside G2 infinity', input: word(1n) + word(3n) + word(0n).repeat(4), error: 'PointNotOnCurve' });
}

const doc = {
  generated_by: 'tools/oracles/bn254.mjs; do not edit',
  add,
  mul,
  pairing,
};
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 1) + '\n');
