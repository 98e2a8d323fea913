// Signed legacy (EIP-155) and EIP-1559 transactions made by ethers, with
// their raw bytes, hash and sender: the judge of crates/types' envelopes,
// hashes, raw decoder and signer recovery.
//
// Every transaction is checked inside this script by a second library before
// it is written: @ethereumjs/tx decodes the raw bytes and must give the same
// hash, sender and bytes. @ethereumjs/tx derives a legacy chain id from v in
// floating point, so it cannot read legacy chain ids of 2^51 and above (v beyond 2^52); for
// those (and for every other transaction too) @noble/curves recovers the
// sender from the signing hash and @noble/hashes hashes the raw bytes.
//
// Legacy chain ids stay at or below 2^63 - 19, the largest whose v (chain id
// * 2 + 36) still fits 64 bits; EIP-1559 chain ids take any u64.
//
// Transactions with a non-empty access list are written too, flagged with
// "access_list_entries": the node refuses them.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Transaction, SigningKey } from 'ethers';
import { createCustomCommon, Mainnet, Hardfork } from '@ethereumjs/common';
import { createTxFromRLP, createLegacyTxFromRLP } from '@ethereumjs/tx';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes, concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/types/tests/data/transactions.json');

// Deterministic bytes: SHA-256 of a label and a counter.
let counter = 0;
function randomBytes(n) {
  const chunks = [];
  let have = 0;
  while (have < n) {
    const c = new Uint8Array(4);
    new DataView(c.buffer).setUint32(0, counter++);
    const block = sha256(concatBytes(utf8ToBytes('tessaril transactions fixture'), c));
    chunks.push(block);
    have += block.length;
  }
  return concatBytes(...chunks).slice(0, n);
}
const randomBig = (bytes) => BigInt('0x' + (bytesToHex(randomBytes(bytes)) || '0'));
const pick = (list) => list[Number(randomBig(4) % BigInt(list.length))];

const N = secp256k1.Point.CURVE().n;
function randomKey() {
  for (;;) {
    const k = randomBig(32);
    if (k > 0n && k < N) return '0x' + k.toString(16).padStart(64, '0');
  }
}

const U64_MAX = 2n ** 64n - 1n;
const U128_MAX = 2n ** 128n - 1n;
const U256_MAX = 2n ** 256n - 1n;
const LEGACY_CHAIN_MAX = 2n ** 63n - 19n;

const legacyChains = [1n, 734861n, 5n, 1337n, 2n ** 32n + 7n, 2n ** 52n - 1n, 2n ** 62n + 3n, LEGACY_CHAIN_MAX];
const eip1559Chains = [1n, 734861n, 10n, 2n ** 32n + 7n, 2n ** 63n, U64_MAX - 1n, U64_MAX];

// ethers keeps the nonce as a JavaScript number, so it stops at 2^53 - 1.
const nonces = () => pick([0n, 1n, 127n, 128n, randomBig(3), 2n ** 53n - 1n]);
const gasLimits = () => pick([0n, 21000n, 30000000n, U64_MAX]);
const fees = () => pick([0n, 1n, 1000000000n, randomBig(9), U128_MAX]);
const values = () => pick([0n, 1n, 10n ** 18n, randomBig(20), U256_MAX]);
const dataLengths = [0, 0, 1, 1, 4, 36, 55, 56, 68, 200, 1024];
function data() {
  const n = pick(dataLengths);
  const d = randomBytes(n);
  // A single byte both below and above 0x80, which RLP writes differently.
  if (n === 1) d[0] = counter % 2 ? 0x05 : 0xc8;
  return '0x' + bytesToHex(d);
}
const recipient = (i) => (i % 5 === 0 ? null : '0x' + bytesToHex(randomBytes(20)));

const hex0x = (b) => '0x' + bytesToHex(b);
const common = (chainId) => createCustomCommon({ chainId: chainId.toString() }, Mainnet, { hardfork: Hardfork.Cancun });

function check(cond, what) {
  if (!cond) throw new Error('oracles disagree: ' + what);
}

function crossCheck(name, tx, type, chainId) {
  const raw = hexToBytes(tx.serialized.slice(2));
  // @noble: the hash of the raw bytes, and the sender recovered from the
  // signing hash.
  check(hex0x(keccak_256(raw)) === tx.hash, name + ' hash');
  const sig = new secp256k1.Signature(BigInt(tx.signature.r), BigInt(tx.signature.s)).addRecoveryBit(tx.signature.yParity);
  const pub = sig.recoverPublicKey(hexToBytes(tx.unsignedHash.slice(2))).toBytes(false).slice(1);
  check(hex0x(keccak_256(pub).slice(12)) === tx.from.toLowerCase(), name + ' sender (noble)');
  // @ethereumjs/tx, where it can represent the chain id.
  if (type === 0 && chainId >= 2n ** 51n) return 'noble';
  const e = type === 0 ? createLegacyTxFromRLP(raw, { common: common(chainId) }) : createTxFromRLP(raw, { common: common(chainId) });
  check(hex0x(e.hash()) === tx.hash, name + ' hash (ethereumjs)');
  check(e.getSenderAddress().toString().toLowerCase() === tx.from.toLowerCase(), name + ' sender (ethereumjs)');
  check(hex0x(e.serialize()) === tx.serialized, name + ' bytes (ethereumjs)');
  return 'ethereumjs';
}

function make(i, type, chainId, accessList = []) {
  const key = new SigningKey(randomKey());
  const fields = { type, chainId, nonce: nonces(), gasLimit: gasLimits(), to: recipient(i), value: values(), data: data() };
  if (type === 0) fields.gasPrice = fees();
  else {
    // ethers refuses a priority fee above the fee cap (a pool rule, not ours).
    const maxFeePerGas = fees();
    const maxPriorityFeePerGas = pick([0n, maxFeePerGas, maxFeePerGas / 3n, maxFeePerGas > 0n ? 1n : 0n]);
    Object.assign(fields, { maxFeePerGas, maxPriorityFeePerGas, accessList });
  }
  const tx = Transaction.from(fields);
  tx.signature = key.sign(tx.unsignedHash);
  const name = `${type === 0 ? 'legacy' : 'eip1559'} #${i} chain ${chainId}`;
  const checkedBy = crossCheck(name, tx, type, chainId);
  const entry = {
    name,
    type,
    chain_id: chainId.toString(),
    nonce: tx.nonce.toString(),
    gas_limit: tx.gasLimit.toString(),
  };
  if (type === 0) entry.gas_price = tx.gasPrice.toString();
  else Object.assign(entry, { max_fee_per_gas: tx.maxFeePerGas.toString(), max_priority_fee_per_gas: tx.maxPriorityFeePerGas.toString() });
  Object.assign(entry, {
    to: tx.to === null ? null : tx.to.toLowerCase(),
    value: '0x' + tx.value.toString(16),
    input_length: (tx.data.length - 2) / 2,
    y_parity: tx.signature.yParity === 1,
    raw: tx.serialized,
    hash: tx.hash,
    sender: tx.from.toLowerCase(),
    checked_by: checkedBy,
  });
  if (accessList.length) entry.access_list_entries = accessList.length;
  return entry;
}

const transactions = [];
let i = 0;
for (const chainId of legacyChains) for (let k = 0; k < 4; ++k) transactions.push(make(i++, 0, chainId));
for (const chainId of eip1559Chains) for (let k = 0; k < 4; ++k) transactions.push(make(i++, 2, chainId));
// Fixed shapes the random draws may miss.
{
  const shapes = [
    [0, 1n, { value: U256_MAX, to: null, gasPrice: 0n, data: '0x' }],
    [2, 734861n, { value: U256_MAX, to: null, maxFeePerGas: 0n, maxPriorityFeePerGas: 0n, gasLimit: 0n, data: '0x' }],
    [0, 734861n, { data: '0x' + bytesToHex(randomBytes(4096)) }],
    [2, 1n, { data: '0x' + bytesToHex(randomBytes(4096)), maxFeePerGas: U128_MAX, maxPriorityFeePerGas: U128_MAX }],
  ];
  for (const [type, chainId, over] of shapes) {
    const key = new SigningKey(randomKey());
    const base = { type, chainId, nonce: 1n, gasLimit: 21000n, to: recipient(1), value: 1n, data: '0x' };
    if (type === 0) base.gasPrice = 1n;
    else Object.assign(base, { maxFeePerGas: 2n, maxPriorityFeePerGas: 1n, accessList: [] });
    const tx = Transaction.from({ ...base, ...over });
    tx.signature = key.sign(tx.unsignedHash);
    const name = `fixed ${type === 0 ? 'legacy' : 'eip1559'} #${i++} chain ${chainId}`;
    const checkedBy = crossCheck(name, tx, type, chainId);
    const entry = { name, type, chain_id: chainId.toString(), nonce: tx.nonce.toString(), gas_limit: tx.gasLimit.toString() };
    if (type === 0) entry.gas_price = tx.gasPrice.toString();
    else Object.assign(entry, { max_fee_per_gas: tx.maxFeePerGas.toString(), max_priority_fee_per_gas: tx.maxPriorityFeePerGas.toString() });
    Object.assign(entry, {
      to: tx.to === null ? null : tx.to.toLowerCase(),
      value: '0x' + tx.value.toString(16),
      input_length: (tx.data.length - 2) / 2,
      y_parity: tx.signature.yParity === 1,
      raw: tx.serialized,
      hash: tx.hash,
      sender: tx.from.toLowerCase(),
      checked_by: checkedBy,
    });
    transactions.push(entry);
  }
}
// Signed over a non-empty access list.
for (const chainId of [1n, 734861n]) {
  const entries = [
    { address: '0x' + bytesToHex(randomBytes(20)), storageKeys: ['0x' + bytesToHex(randomBytes(32))] },
    { address: '0x' + bytesToHex(randomBytes(20)), storageKeys: [] },
  ];
  transactions.push(make(i++, 2, chainId, entries));
}

mkdirSync(dirname(out), { recursive: true });
const doc = { generated_by: 'tools/oracles/transactions.mjs; do not edit', transactions };
writeFileSync(out, JSON.stringify(doc, null, 1) + '\n');
console.log(`wrote ${transactions.length} transactions to ${out}`);
