// Digests of the Keccak-based hashes by @noble/hashes, the judge of
// platform/keccak. Input of length L is byte i = (i * 31 + 7) & 0xff; the
// test builds the same bytes, so only lengths and digests are stored.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { keccak_256, sha3_256, shake128, shake256 } from '@noble/hashes/sha3.js';
import { bytesToHex } from '@noble/hashes/utils.js';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../platform/keccak/tests/data/keccak.json');

const LENGTHS = [0, 1, 135, 136, 137, 167, 168, 169, 272, 1 << 20];
// SHAKE output lengths: short, exactly one block, several blocks.
const SHAKE128_OUT = [16, 200];
const SHAKE256_OUT = [32, 280];
// Incremental squeeze: the same stream read in uneven pieces that cross
// block boundaries in the middle of a lane.
const SPLITS = [1, 7, 8, 160, 3, 170, 5];

function input(len) {
  const b = new Uint8Array(len);
  for (let i = 0; i < len; i++) b[i] = (i * 31 + 7) & 0xff;
  return b;
}

function squeezeSplits(fn, msg) {
  const x = fn.create({}).update(msg);
  const parts = SPLITS.map((n) => x.xof(n));
  return bytesToHex(Buffer.concat(parts));
}

const cases = LENGTHS.map((len) => {
  const msg = input(len);
  return {
    length: len,
    keccak256: bytesToHex(keccak_256(msg)),
    sha3_256: bytesToHex(sha3_256(msg)),
    shake128: SHAKE128_OUT.map((n) => ({ out_len: n, hex: bytesToHex(shake128(msg, { dkLen: n })) })),
    shake256: SHAKE256_OUT.map((n) => ({ out_len: n, hex: bytesToHex(shake256(msg, { dkLen: n })) })),
    shake128_split: squeezeSplits(shake128, msg),
    shake256_split: squeezeSplits(shake256, msg),
  };
});

const doc = {
  generated_by: 'tools/oracles/keccak.mjs; do not edit',
  input_rule: 'byte i = (i * 31 + 7) & 0xff',
  squeeze_splits: SPLITS,
  cases,
};
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 1) + '\n');
