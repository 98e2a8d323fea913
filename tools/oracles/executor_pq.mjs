// ML-DSA verdicts by @noble/post-quantum for the executor's post-quantum
// precompiles: per parameter set one key from a fixed seed, deterministic
// signatures over an empty and a short message (empty context), and cases
// built from them (valid, message byte flipped, signature byte flipped,
// input one byte short of key + signature) with noble's verdict. The test
// runs each case through every address of the set and checks the 32-byte
// answer and the gas.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ml_dsa44, ml_dsa65, ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, utf8ToBytes } from '@noble/hashes/utils.js';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/evm/tests/data/executor_pq.json');

const SETS = [
  { name: 'ML-DSA-44', impl: ml_dsa44, addresses: ['0x0000000000000000000000000000000000000012'] },
  { name: 'ML-DSA-65', impl: ml_dsa65,
    addresses: ['0x0000000000000000000000000000000000000d01', '0x0000000000000000000000000000000000000013'] },
  { name: 'ML-DSA-87', impl: ml_dsa87, addresses: ['0x0000000000000000000000000000000000000014'] },
];

// 45 bytes: two words of gas past the header, the second one partial.
const MESSAGE = Uint8Array.from({ length: 45 }, (_, i) => (i * 29 + 3) & 0xff);

function verdict(impl, sig, msg, pk) {
  try {
    return impl.verify(sig, msg, pk);
  } catch {
    return false;  // noble throws on some malformed inputs; that is a refusal
  }
}

function buildSet(set) {
  const { impl } = set;
  const seed = sha256(utf8ToBytes('tessaril executor precompile ' + set.name));
  const { publicKey, secretKey } = impl.keygen(seed);
  const messages = [new Uint8Array(0), MESSAGE];
  const signatures = messages.map((m) => impl.sign(m, secretKey, { extraEntropy: false }));
  const cases = [];
  function add(name, index, { messageFlip = false, signatureFlip = null, truncate = null } = {}) {
    const msg = messages[index].slice();
    if (messageFlip) msg[0] ^= 1;
    const sig = signatures[index].slice();
    if (signatureFlip !== null) sig[signatureFlip] ^= 0x10;
    const c = { name, signature: index, message: bytesToHex(msg) };
    if (signatureFlip !== null) c.signature_flip = signatureFlip;
    if (truncate !== null) c.truncate = truncate;
    c.valid = truncate === null && verdict(impl, sig, msg, publicKey);
    cases.push(c);
  }
  add('valid over the empty message', 0);
  add('valid over a 45-byte message', 1);
  add('message byte flipped', 1, { messageFlip: true });
  add('signature byte flipped', 1, { signatureFlip: 7 });
  add('signature tail byte flipped', 1, { signatureFlip: signatures[1].length - 1 });
  add('input one byte short of key and signature', 0,
    { truncate: publicKey.length + signatures[0].length - 1 });
  return {
    name: set.name,
    addresses: set.addresses,
    public_key: bytesToHex(publicKey),
    signatures: signatures.map((s) => bytesToHex(s)),
    cases,
  };
}

const fixture = {
  generated_by: 'tools/oracles/executor_pq.mjs; do not edit',
  sets: SETS.map(buildSet),
};
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(fixture, null, 1) + '\n');
