// CBOR items by the npm `cbor` package, the judge of platform/cbor.
//
// "encode": each value is described in a small typed JSON form that the test
// rebuilds with our writer; the hex is what npm `cbor` writes for it (shortest
// heads, definite lengths, map pairs in insertion order).
// "decode": hand-picked inputs, many in forms no shortest-form writer makes
// (indefinite lengths, wide heads, chunked strings), with npm's reading of
// them, or "error" where npm refuses the input.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import cbor from 'cbor';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../platform/cbor/tests/data/cbor.json');

// Byte i of a generated string is (i * 31 + 7) & 0xff; text uses letters.
const bytesOf = (len) => {
  const b = Buffer.alloc(len);
  for (let i = 0; i < len; i++) b[i] = (i * 31 + 7) & 0xff;
  return b;
};
const textOf = (len) => {
  let s = '';
  for (let i = 0; i < len; i++) s += String.fromCharCode(97 + ((i * 7) % 26));
  return s;
};

// Description constructors.
const U = (v) => ({ t: 'uint', v: BigInt(v).toString() });
const N = (v) => ({ t: 'nint', v: BigInt(v).toString() });
const B = (buf) => ({ t: 'bytes', hex: Buffer.from(buf).toString('hex') });
const T = (s) => ({ t: 'text', v: s });
const A = (...items) => ({ t: 'array', items });
const M = (...pairs) => ({ t: 'map', pairs });
const BOOL = (v) => ({ t: 'bool', v });
const NULL = { t: 'null' };
const UNDEF = { t: 'undefined' };
const TAG = (tag, value) => ({ t: 'tag', tag: BigInt(tag).toString(), value });
const SIMPLE = (v) => ({ t: 'simple', v });

function toJs(d) {
  switch (d.t) {
    case 'uint': case 'nint': return BigInt(d.v);
    case 'bytes': return Buffer.from(d.hex, 'hex');
    case 'text': return d.v;
    case 'array': return d.items.map(toJs);
    case 'map': return new Map(d.pairs.map(([k, v]) => [toJs(k), toJs(v)]));
    case 'bool': return d.v;
    case 'null': return null;
    case 'undefined': return undefined;
    case 'tag': return new cbor.Tagged(Number(d.tag), toJs(d.value));
    case 'simple': return new cbor.Simple(d.v);
    default: throw new Error(`unknown description ${d.t}`);
  }
}

function fromJs(v) {
  if (v === null) return NULL;
  if (v === undefined) return UNDEF;
  if (typeof v === 'boolean') return BOOL(v);
  if (typeof v === 'number') {
    if (!Number.isInteger(v)) throw new Error('floats are not described');
    return v < 0 ? N(v) : U(v);
  }
  if (typeof v === 'bigint') return v < 0n ? N(v) : U(v);
  if (typeof v === 'string') return T(v);
  if (Buffer.isBuffer(v)) return B(v);
  if (Array.isArray(v)) return A(...v.map(fromJs));
  if (v instanceof Map) return M(...[...v.entries()].map(([k, x]) => [fromJs(k), fromJs(x)]));
  if (v instanceof cbor.Tagged) return TAG(v.tag, fromJs(v.value));
  if (v instanceof cbor.Simple) return SIMPLE(v.value);
  throw new Error(`cannot describe ${v}`);
}

const encode = (d) =>
  cbor.Encoder.encodeOne(toJs(d), { collapseBigIntegers: true }).toString('hex');

const INT_BOUNDARIES = [0n, 1n, 23n, 24n, 255n, 256n, 65535n, 65536n,
  2n ** 32n - 1n, 2n ** 32n, 2n ** 64n - 1n];
// The long heads of strings share the integer head code, which the integer
// rows cover; lengths past 256 would only make the fixture large.
const LENGTHS = [0, 1, 23, 24, 255, 256];

const values = [];
for (const v of INT_BOUNDARIES) values.push([`uint ${v}`, U(v)]);
for (const v of INT_BOUNDARIES) values.push([`nint ${-1n - v}`, N(-1n - v)]);
for (const n of LENGTHS) values.push([`bytes of ${n}`, B(bytesOf(n))]);
for (const n of LENGTHS) values.push([`text of ${n}`, T(textOf(n))]);
values.push(['text with two-, three- and four-byte characters', T('ü€𝄞 x')]);
values.push(['bool false', BOOL(false)], ['bool true', BOOL(true)]);
values.push(['null', NULL], ['undefined', UNDEF]);
values.push(['simple 16', SIMPLE(16)], ['simple 255', SIMPLE(255)]);
values.push(['empty array', A()], ['empty map', M()]);
values.push(['array of 23', A(...Array.from({ length: 23 }, (_, i) => U(i)))]);
values.push(['array of 24', A(...Array.from({ length: 24 }, (_, i) => U(i * 1000)))]);
values.push(['array of 256 nulls', A(...Array.from({ length: 256 }, () => NULL))]);
values.push(['map of 24 pairs',
  M(...Array.from({ length: 24 }, (_, i) => [T(`k${23 - i}`), U(i)]))]);
values.push(['map keys in insertion order', M([T('b'), U(1)], [T('a'), U(2)])]);
values.push(['map with non-text keys', M([U(1), T('one')], [B([0xff]), NULL], [N(-5), A()])]);
values.push(['nested arrays and maps',
  A(M([T('header'), M([T('number'), U(30000000)], [T('extra'), B([])])],
      [T('transactions'), A(A(), A(A(U(1))))], [T('seal'), NULL]),
    A(BOOL(true), UNDEF, T('')))]);
values.push(['tag 2 bignum', TAG(2, B([1, 0, 0, 0, 0, 0, 0, 0, 0]))]);
values.push(['tag 24 wraps bytes', TAG(24, B([0x01]))]);
values.push(['tag 65536 on an array', TAG(65536, A(U(1)))]);
values.push(['tag 2^31 - 1, four-byte head', TAG(2n ** 31n - 1n, U(0))]);
const deep = (n) => (n === 0 ? U(7) : A(deep(n - 1)));
values.push(['arrays nested 40 deep', deep(40)]);

const decodeInputs = [
  ['uint with a one-byte head for 5', '1805'],
  ['uint with an eight-byte head for 5', '1b0000000000000005'],
  ['map length with a two-byte head', 'b900016161f5'],
  ['indefinite array', '9f0102ff'],
  ['indefinite map', 'bf616101616202ff'],
  ['indefinite map inside indefinite array', '9fbf6161f6ff80ff'],
  ['indefinite bytes in two chunks', '5f4201024103ff'],
  ['indefinite bytes with no chunks', '5fff'],
  ['indefinite text in chunks', '7f6261626163ff'],
  ['32 bytes in two chunks of 16', '5f50' + '11'.repeat(16) + '50' + '22'.repeat(16) + 'ff'],
  ['tag with a one-byte head', 'd8c84100'],
  ['tag on a tag', 'd903e8d9271001'],
  ['nested tags on a map', 'd903e8a1616180'],
  ['empty input', ''],
  ['truncated two-byte head', '19ff'],
  ['bytes longer than the input', '5a000000ff00'],
  ['array count past the input', '9b00000000ffffffff'],
  ['map missing its last value', 'a2616101616202' .slice(0, 10)],
  ['reserved additional information 28', '1c'],
  ['reserved additional information 30 on bytes', '5e'],
  ['indefinite unsigned integer', '1f'],
  ['indefinite tag', 'df'],
  ['break with nothing open', 'ff'],
  ['break inside a definite array', '8101ff'],
  ['text chunk inside indefinite bytes', '5f6161ff'],
  ['nested indefinite chunk', '5f5f4101ffff'],
  ['indefinite array without its break', '9f0102'],
  ['invalid UTF-8 in text', '62c328'],
  ['overlong UTF-8 encoding of slash', '62c0af'],
  ['UTF-16 surrogate in text', '63eda080'],
];

const decodes = decodeInputs.map(([name, hex]) => {
  let expect;
  try {
    const items = cbor.decodeAllSync(Buffer.from(hex, 'hex'), { preferMap: true });
    if (items.length !== 1) throw new Error('not exactly one item');
    expect = fromJs(items[0]);
  } catch (e) {
    expect = 'error';
  }
  return { name, hex, expect };
});

const doc = {
  generated_by: 'tools/oracles/cbor.mjs; do not edit',
  oracle: 'npm cbor 10.0.12',
  encode: values.map(([name, value]) => ({ name, value, hex: encode(value) })),
  decode: decodes,
};
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 1) + '\n');
