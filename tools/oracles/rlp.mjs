// RLP judged by @ethereumjs/rlp, for platform/rlp. Two sets:
//  - trees: random nested lists of byte strings and integers with the
//    encoding the reference writes (our writer must match it, our reader
//    must read it back);
//  - probes: mangled and random byte strings with whether the reference's
//    strict decoder accepts them as exactly one item (our decode_exact must
//    agree).
// Deterministic: a fixed-seed PRNG, no clock.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { RLP } from '@ethereumjs/rlp';
import { mulberry32 } from './lib/prng.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../platform/rlp/tests/data/rlp.json');

const { rand, below } = mulberry32(0x7e55a11);
const hex = (b) => Buffer.from(b).toString('hex');

// Lengths that sit on the encoding's boundaries come up often.
const INTERESTING_LENGTHS = [0, 1, 2, 54, 55, 56, 57, 255, 256];
function randomBytes() {
  const len = rand() < 0.5 ? INTERESTING_LENGTHS[below(INTERESTING_LENGTHS.length)] : below(70);
  const b = new Uint8Array(len);
  for (let i = 0; i < len; i++) b[i] = below(256);
  if (len === 1 && rand() < 0.5) b[0] = below(256) < 128 ? below(128) : 128 + below(128);
  return b;
}
function randomUint() {
  const bytes = rand() < 0.3 ? below(3) : below(33);
  let v = 0n;
  for (let i = 0; i < bytes; i++) v = (v << 8n) | BigInt(below(256));
  return v;
}
// value: the reference's input; node: the fixture's description of it.
function randomTree(depth) {
  const r = rand();
  if (depth < 4 && r < 0.3) {
    const n = rand() < 0.2 ? 0 : below(8);
    const items = Array.from({ length: n }, () => randomTree(depth + 1));
    return { value: items.map((i) => i.value), node: items.map((i) => i.node) };
  }
  if (r < 0.65) {
    const b = randomBytes();
    return { value: b, node: { bytes: hex(b) } };
  }
  const v = randomUint();
  return { value: v, node: { uint: v.toString(16) } };
}

function accepts(bytes) {
  try {
    RLP.decode(bytes);
    return true;
  } catch {
    return false;
  }
}

const trees = [];
const encodings = [];
for (let i = 0; i < 300; i++) {
  const { value, node } = randomTree(0);
  const enc = RLP.encode(value);
  trees.push({ tree: node, rlp: hex(enc) });
  encodings.push(enc);
}

// The reference decodes the empty input as an empty string; to us it holds
// no item at all, so it is left out (our own tests refuse it).
const probes = [];
const seen = new Set();
function probe(bytes) {
  const h = hex(bytes);
  if (bytes.length === 0 || seen.has(h)) return;
  seen.add(h);
  probes.push({ rlp: h, valid: accepts(bytes) });
}
for (const enc of encodings.filter((e) => e.length <= 120).slice(0, 150)) {
  for (let k = 0; k < 6; k++) {
    const b = Uint8Array.from(enc);
    const kind = below(4);
    if (kind === 0 && b.length > 0) {
      b[below(b.length)] = below(256);
      probe(b);
    } else if (kind === 1) {
      probe(b.subarray(0, below(b.length + 1)));
    } else if (kind === 2) {
      const at = below(b.length + 1);
      probe(Uint8Array.from([...b.subarray(0, at), below(256), ...b.subarray(at)]));
    } else if (b.length > 0) {
      // a header byte nudged by one, the commonest way to get a length wrong
      const at = 0;
      b[at] = (b[at] + (rand() < 0.5 ? 1 : 255)) & 0xff;
      probe(b);
    }
  }
}
for (let i = 0; i < 1500; i++) {
  const len = below(12);
  const b = new Uint8Array(len);
  for (let j = 0; j < len; j++) b[j] = below(256);
  if (len > 0 && rand() < 0.7) b[0] = 0x80 + below(128);
  probe(b);
}

const doc = {
  generated_by: 'tools/oracles/rlp.mjs; do not edit',
  reference: '@ethereumjs/rlp 10.1.3',
  node_forms: 'a JSON array is a list; {"bytes": hex} a byte string; {"uint": hex digits} an unsigned integer',
  trees,
  probes,
};
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 1) + '\n');
