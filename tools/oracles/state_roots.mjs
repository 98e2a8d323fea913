// State roots judged by @ethereumjs/mpt: random world states as the node stores
// them (raw `accounts` and `storage` rows) with the state root the library's
// trie gives under this chain's leaf rules:
//   - an account row counts only under a 20-byte key; an empty account (nonce 0,
//     balance 0, the code hash of empty code) is left out whatever storage rows
//     its address has; the stored storage_root member is ignored;
//   - a storage row counts only with a 52-byte key (address || slot), a 32-byte
//     value and a non-zero word; its leaf is keccak(slot) -> RLP(word as a
//     minimal integer);
//   - an account leaf is keccak(address) -> RLP [nonce, balance, storage root, code hash].
// crates/storage writes each case's rows and must compute the same root.
// Deterministic: a fixed-seed PRNG, no clock.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createMPT } from '@ethereumjs/mpt';
import { RLP } from '@ethereumjs/rlp';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { mulberry32 } from './lib/prng.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/storage/tests/data/state_roots.json');

const { rand, below } = mulberry32(0x57a7e5);
const hex = (b) => '0x' + Buffer.from(b).toString('hex');
function bytes(n) {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = below(256);
  return b;
}
const concat = (a, b) => {
  const c = new Uint8Array(a.length + b.length);
  c.set(a, 0);
  c.set(b, a.length);
  return c;
};
function minimal(v) {
  if (v === 0n) return new Uint8Array(0);
  let h = v.toString(16);
  if (h.length % 2) h = '0' + h;
  return Uint8Array.from(Buffer.from(h, 'hex'));
}
const toBig = (b) => (b.length === 0 ? 0n : BigInt(hex(b)));
const EMPTY_CODE_HASH = keccak_256(new Uint8Array(0));
const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

// A 32-byte word: small, with leading zeros, full width, or zero.
function word() {
  const r = rand();
  const w = new Uint8Array(32);
  if (r < 0.1) return w;  // zero: a row that adds nothing
  if (r < 0.35) {
    w[31] = below(0x80);  // below 0x80: the RLP integer is the byte itself
    if (w[31] === 0) w[31] = 1;
    return w;
  }
  if (r < 0.5) {
    w[31] = 0x80 + below(0x80);
    return w;
  }
  const width = r < 0.8 ? 1 + below(32) : 32;
  w.set(bytes(width), 32 - width);
  if (w[32 - width] === 0) w[32 - width] = 1;
  return w;
}
function slot() {
  const s = new Uint8Array(32);
  if (rand() < 0.5) s[31] = below(16);  // the usual low slots
  else s.set(bytes(32));
  return s;
}
function u64() {
  const r = rand();
  if (r < 0.3) return 0n;
  if (r < 0.7) return BigInt(1 + below(1000));
  if (r < 0.8) return (1n << 64n) - 1n;
  return toBig(bytes(1 + below(8)));
}
function u256() {
  const r = rand();
  if (r < 0.3) return 0n;
  if (r < 0.6) return BigInt(1 + below(1 << 30)) * 1000000000n;
  if (r < 0.7) return (1n << 256n) - 1n;
  return toBig(bytes(1 + below(32)));
}

// One case's rows. kinds: eoa, contract, empty (with storage rows), code-only
// (nonce 0, balance 0 but code), malformed account keys, orphan storage rows.
function randomState(accountCount, opts = {}) {
  const accounts = [];
  const storage = [];
  const seen = new Set();
  const addRow = (key, value) => {
    const k = hex(key);
    if (seen.has(k)) return;
    seen.add(k);
    storage.push({ key: k, value: hex(value) });
  };
  const addStorage = (address, rows) => {
    for (let i = 0; i < rows; i++) addRow(concat(address, slot()), word());
    if (opts.malformed) {
      if (rand() < 0.3) addRow(concat(address, bytes(31)), word());  // 51-byte key
      if (rand() < 0.3) addRow(concat(address, bytes(33)), word());  // 53-byte key
      if (rand() < 0.3) addRow(concat(address, slot()), bytes(31));  // 31-byte value
      if (rand() < 0.3) addRow(concat(address, slot()), bytes(33));  // 33-byte value
      if (rand() < 0.2) addRow(concat(address, slot()), new Uint8Array(32));  // zero word
    }
  };
  for (let i = 0; i < accountCount; i++) {
    const address = bytes(20);
    const kind = opts.kinds ? opts.kinds[i % opts.kinds.length] : ['eoa', 'contract', 'contract', 'empty', 'code-only', 'eoa'][below(6)];
    let nonce = u64();
    let balance = u256();
    let codeHash = EMPTY_CODE_HASH;
    if (kind === 'empty' || kind === 'code-only') {
      nonce = 0n;
      balance = 0n;
    }
    if (kind === 'eoa' && nonce === 0n && balance === 0n) nonce = 1n;
    if (kind === 'contract' || kind === 'code-only') codeHash = bytes(32);
    const storageRoot = rand() < 0.5 ? bytes(32) : keccak_256(Uint8Array.of(0x80));
    accounts.push({
      key: hex(address),
      nonce: nonce.toString(),
      balance: '0x' + balance.toString(16),
      code_hash: hex(codeHash),
      storage_root: hex(storageRoot),
    });
    const rows = kind === 'eoa' ? (rand() < 0.1 ? 1 : 0) : kind === 'contract' ? below(opts.maxRows ?? 12) : 1 + below(4);
    addStorage(address, rows);
  }
  if (opts.malformed) {
    // Account rows under keys of the wrong length, and storage without an account.
    for (const len of [19, 21]) {
      accounts.push({ key: hex(bytes(len)), nonce: '5', balance: '0x10', code_hash: hex(EMPTY_CODE_HASH),
                      storage_root: hex(bytes(32)) });
    }
    addStorage(bytes(20), 3);
  }
  return { accounts, storage };
}

async function stateRoot({ accounts, storage }) {
  const rows = storage.map((r) => ({ key: Buffer.from(r.key.slice(2), 'hex'), value: Buffer.from(r.value.slice(2), 'hex') }));
  const trie = await createMPT();
  for (const a of accounts) {
    const address = Buffer.from(a.key.slice(2), 'hex');
    if (address.length !== 20) continue;
    const nonce = BigInt(a.nonce);
    const balance = BigInt(a.balance);
    const codeHash = Buffer.from(a.code_hash.slice(2), 'hex');
    if (nonce === 0n && balance === 0n && equal(codeHash, EMPTY_CODE_HASH)) continue;
    const storageTrie = await createMPT();
    for (const r of rows) {
      if (r.key.length !== 52 || r.value.length !== 32) continue;
      if (!equal(r.key.subarray(0, 20), address)) continue;
      const w = toBig(r.value);
      if (w === 0n) continue;
      await storageTrie.put(keccak_256(r.key.subarray(20)), RLP.encode(minimal(w)));
    }
    const leaf = RLP.encode([minimal(nonce), minimal(balance), storageTrie.root(), codeHash]);
    await trie.put(keccak_256(address), leaf);
  }
  return hex(trie.root());
}

const specs = [
  ['no accounts', () => ({ accounts: [], storage: [] })],
  ['empty accounts only, with storage rows', () => randomState(4, { kinds: ['empty'] })],
  ['one account with nonce 1 and no storage', () => {
    const s = randomState(1, { kinds: ['eoa'] });
    s.accounts[0].nonce = '1';
    s.accounts[0].balance = '0x0';
    s.storage = [];
    return s;
  }],
  ['one contract with one small word', () => {
    const s = randomState(1, { kinds: ['contract'], maxRows: 1 });
    const w = new Uint8Array(32);
    w[31] = 1;
    s.storage = [{ key: s.accounts[0].key + '00'.repeat(32), value: hex(w) }];
    return s;
  }],
  ['code-only accounts are not empty', () => randomState(3, { kinds: ['code-only'] })],
  ['malformed rows only around a contract', () => randomState(2, { kinds: ['contract'], malformed: true })],
];
for (let i = 0; i < 8; i++) specs.push([`random state ${i + 1} of 10 accounts`, () => randomState(10)]);
for (let i = 0; i < 4; i++) specs.push([`random state ${i + 1} of 40 accounts with malformed rows`, () => randomState(40, { malformed: true })]);
specs.push(['random state of 100 accounts', () => randomState(100, { malformed: true, maxRows: 10 })]);

const cases = [];
for (const [name, make] of specs) {
  const s = make();
  cases.push({ name, accounts: s.accounts, storage: s.storage, state_root: await stateRoot(s) });
}

mkdirSync(dirname(out), { recursive: true });
// One case per line: small enough to review, and a changed case shows as one line.
const text = '{"generated_by":"tools/oracles/state_roots.mjs; do not edit","cases":[\n' +
  cases.map((c) => JSON.stringify(c)).join(',\n') + '\n]}\n';
writeFileSync(out, text);
console.log(`wrote ${cases.length} cases to ${out}`);
