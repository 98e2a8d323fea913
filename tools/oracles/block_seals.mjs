// Block seals judged by @noble/curves: for 100 random keys, a random London
// header hashed by @ethereumjs/block and sealed by noble's deterministic
// low-s signer over that 32-byte hash taken as already hashed. crates/types
// must make the same seal with Block::sign, recover the same address with
// Block::seal_signer and compute it with address_of.
//
// noble reduces the hash modulo n before it feeds RFC 6979 while the node
// feeds it unreduced; the two agree for every hash below n, and the
// generator refuses a hash at or above it (about 2^-128 likely).
// Deterministic: a fixed-seed PRNG, no clock.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createBlockHeader } from '@ethereumjs/block';
import { Common, Mainnet, Hardfork } from '@ethereumjs/common';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { mulberry32 } from './lib/prng.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/types/tests/data/block_seals.json');
const common = new Common({ chain: Mainnet, hardfork: Hardfork.London });
const n = secp256k1.Point.CURVE().n;

const { rand, below } = mulberry32(0x5ea15eed);
const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (k) => Uint8Array.from({ length: k }, () => below(256));
const toBig = (b) => BigInt('0x' + (hex(b) || '0'));
const u64 = () => (BigInt(below(2 ** 32)) << 32n) | BigInt(below(2 ** 32));

function randomSecret() {
  for (;;) {
    const b = bytes(32);
    const v = toBig(b);
    if (v >= 1n && v < n) return b;
  }
}

function sealCase() {
  const secret = randomSecret();
  const h = {
    parent_hash: bytes(32),
    state_root: bytes(32),
    number: u64() >> BigInt(below(64)),
    timestamp: u64() >> 32n,
    nonce: BigInt(below(1000)),
    base_fee_per_gas: BigInt(below(2 ** 40)),
  };
  const zero32 = new Uint8Array(32);
  const header = createBlockHeader(
    {
      parentHash: h.parent_hash, uncleHash: zero32, coinbase: new Uint8Array(20), stateRoot: h.state_root,
      transactionsTrie: zero32, receiptTrie: zero32, logsBloom: new Uint8Array(256), difficulty: 0n,
      number: h.number, gasLimit: 30000000n, gasUsed: 0n, timestamp: h.timestamp, extraData: new Uint8Array(0),
      mixHash: zero32, nonce: Buffer.from(h.nonce.toString(16).padStart(16, '0'), 'hex'), baseFeePerGas: h.base_fee_per_gas,
    },
    { common },
  );
  const digest = header.hash();
  if (toBig(digest) >= n) throw new Error('header hash at or above the group order');
  const sig = secp256k1.sign(digest, secret, { prehash: false, lowS: true, format: 'recovered' });
  const pub = secp256k1.getPublicKey(secret, false).slice(1);
  return {
    secret: hex(secret),
    // The header's other fields: zero or empty, gas_limit 30,000,000.
    parent_hash: hex(h.parent_hash),
    state_root: hex(h.state_root),
    number: h.number.toString(),
    timestamp: h.timestamp.toString(),
    nonce: h.nonce.toString(),
    base_fee_per_gas: h.base_fee_per_gas.toString(),
    hash: hex(digest),
    r: hex(sig.slice(1, 33)),
    s: hex(sig.slice(33, 65)),
    y_parity: sig[0] === 1,
    address: hex(keccak_256(pub).slice(12)),
  };
}

const seals = Array.from({ length: 100 }, sealCase);
const doc = { generated_by: 'tools/oracles/block_seals.mjs; do not edit', seals };
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 1) + '\n');
