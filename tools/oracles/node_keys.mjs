// Key-file answers from outside implementations, the judge of the node's
// `address` and `consensus-key` commands: ethers' Wallet address (EIP-55)
// for validator secrets, and @noble/curves' Ed25519 public key for consensus
// seeds with the consensus address (first 20 bytes of Keccak-256 of the
// public key, upper-case hex) from @noble/hashes.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Wallet } from 'ethers';
import { ed25519 } from '@noble/curves/ed25519.js';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { xorshift32 } from './lib/prng.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/node/tests/data/node_keys.json');

// Deterministic bytes (xorshift32): rerunning reproduces the file.
const { randomBytes } = xorshift32(0x6b8b4567);

const validator = [];
for (let i = 0; i < 8; i++) {
  const secret = randomBytes(32);
  if (i === 0) secret[0] = 0; // a key whose file may drop its leading zero byte
  const hex = bytesToHex(secret);
  validator.push({ secret: hex, address: new Wallet('0x' + hex).address });
}

const consensus = [];
for (let i = 0; i < 8; i++) {
  const seed = randomBytes(32);
  const pub = ed25519.getPublicKey(seed);
  consensus.push({
    seed: bytesToHex(seed),
    pubkey: '0x' + bytesToHex(pub),
    address: bytesToHex(keccak_256(pub).slice(0, 20)).toUpperCase(),
  });
}

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify({
  generated_by: 'tools/oracles/node_keys.mjs; do not edit',
  validator,
  consensus,
}, null, 2) + '\n');
