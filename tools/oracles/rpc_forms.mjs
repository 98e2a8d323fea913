// The JSON-RPC forms of one block, its transactions and its receipts, judged
// by ethers' JsonRpcProvider: the fixture holds the chain records (in our
// record JSON), the exact texts the node must answer for them, and what
// ethers reads back when a provider receives those texts. crates/rpc must
// write the same texts byte for byte from the records.
//
// The expected texts are built here from values that outside libraries
// compute: transaction hashes, senders and signatures by ethers, the block
// hash by @ethereumjs/block, the logs bloom by this script's own bloom over
// ethers' Keccak-256. Keys are sorted by JavaScript's string order (byte
// order for these ASCII keys).
// Deterministic: a fixed-seed PRNG and RFC 6979 signatures, no clock.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { JsonRpcProvider, Network, Transaction, Wallet, keccak256, getBytes, hexlify } from 'ethers';
import { createBlockHeader } from '@ethereumjs/block';
import { Common, Mainnet, Hardfork } from '@ethereumjs/common';
import { mulberry32 } from './lib/prng.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/rpc/tests/data/rpc_forms.json');
const common = new Common({ chain: Mainnet, hardfork: Hardfork.London });
const CHAIN_ID = 7777n;

const { rand, below } = mulberry32(0x5eed0a11);
function bytes(n) {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = below(256);
  return b;
}
const hx = (b) => hexlify(b);
const qty = (v) => '0x' + BigInt(v).toString(16);
function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
}

// --- forms, keys sorted ----------------------------------------------------
function canon(v) {
  if (v === null) return 'null';
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (typeof v === 'string') return JSON.stringify(v);
  if (Array.isArray(v)) return '[' + v.map(canon).join(',') + ']';
  const keys = Object.keys(v).sort();
  return '{' + keys.map((k) => JSON.stringify(k) + ':' + canon(v[k])).join(',') + '}';
}

function bloomAccrue(bloom, item) {
  const h = getBytes(keccak256(item));
  for (let i = 0; i < 3; i++) {
    const b = ((h[2 * i] << 8) | h[2 * i + 1]) & 2047;
    bloom[255 - (b >> 3)] |= 1 << (b & 7);
  }
}
function bloomOf(logs) {
  const bloom = new Uint8Array(256);
  for (const l of logs) {
    bloomAccrue(bloom, l.address);
    for (const t of l.topics) bloomAccrue(bloom, t);
  }
  return bloom;
}

// --- transactions ----------------------------------------------------------
const wallets = [0, 1, 2].map(() => new Wallet(hx(bytes(32))));

function sign(wallet, fields) {
  const tx = Transaction.from({ ...fields, chainId: CHAIN_ID });
  tx.signature = wallet.signingKey.sign(tx.unsignedHash);
  check(tx.from === wallet.address, 'sender of a signed transaction');
  return tx;
}
// Nonces are searched upwards until the signature's r has a leading zero
// byte, so the quantity form of r is checked below 64 digits.
function signWithShortR(wallet, fields) {
  for (let nonce = fields.nonce; ; nonce++) {
    const tx = sign(wallet, { ...fields, nonce });
    if (BigInt(tx.signature.r) < 1n << 248n) return tx;
  }
}

const txs = [
  sign(wallets[0], { type: 0, nonce: 0, gasPrice: 1000000000n, gasLimit: 21000n, to: hx(bytes(20)), value: 0n, data: '0x' }),
  sign(wallets[1], { type: 0, nonce: 1, gasPrice: 7n, gasLimit: 500000n, to: null, value: 5n, data: hx(bytes(40)) }),
  sign(wallets[2], {
    type: 2, nonce: 300, maxFeePerGas: 3000000000n, maxPriorityFeePerGas: 2000000000n, gasLimit: 100000n,
    to: hx(bytes(20)), value: (1n << 255n) + 12345n, data: hx(bytes(4)), accessList: [],
  }),
  signWithShortR(wallets[0], {
    type: 2, nonce: 1, maxFeePerGas: 1200000000n, maxPriorityFeePerGas: 1n, gasLimit: 60000n,
    to: hx(bytes(20)), value: 1n, data: '0x',
  }),
];

function txRecord(tx) {
  const kind = tx.type === 0
    ? `{"Legacy":{"gas_price":${tx.gasPrice}}}`
    : `{"Eip1559":{"max_fee_per_gas":${tx.maxFeePerGas},"max_priority_fee_per_gas":${tx.maxPriorityFeePerGas}}}`;
  const to = tx.to === null ? 'null' : `"${tx.to.toLowerCase()}"`;
  const sig = `{"r":"${qty(tx.signature.r)}","s":"${qty(tx.signature.s)}","y_parity":${tx.signature.yParity === 1}}`;
  return `{"kind":${kind},"chain_id":${tx.chainId},"nonce":${tx.nonce},"gas_limit":${tx.gasLimit},"to":${to},` +
    `"value":"${qty(tx.value)}","input":"${tx.data}","signature":${sig}}`;
}

function txForm(tx, at) {
  const o = {
    blockHash: at ? at.hash : null,
    blockNumber: at ? qty(at.number) : null,
    chainId: qty(tx.chainId),
    from: tx.from.toLowerCase(),
    gas: qty(tx.gasLimit),
    hash: tx.hash,
    input: tx.data,
    nonce: qty(tx.nonce),
    r: qty(tx.signature.r),
    s: qty(tx.signature.s),
    to: tx.to === null ? null : tx.to.toLowerCase(),
    transactionIndex: at ? qty(at.index) : null,
    type: qty(tx.type),
    v: qty(tx.signature.yParity),
    value: qty(tx.value),
  };
  if (tx.type === 0) o.gasPrice = qty(tx.gasPrice);
  else {
    o.maxFeePerGas = qty(tx.maxFeePerGas);
    o.maxPriorityFeePerGas = qty(tx.maxPriorityFeePerGas);
  }
  return o;
}

// --- the block -------------------------------------------------------------
const header = {
  parent_hash: bytes(32), ommers_hash: new Uint8Array(32), beneficiary: bytes(20), state_root: bytes(32),
  transactions_root: bytes(32), receipts_root: bytes(32), logs_bloom: new Uint8Array(256), difficulty: 0n,
  number: 4660n, gas_limit: 30000000n, gas_used: 250000n, timestamp: 1700000006n, extra_data: bytes(5),
  mix_hash: bytes(32), nonce: 1n, base_fee_per_gas: 1000000007n,
};

// Receipts: two logs; none (the creation); a failed one with a log; three logs.
const addr = () => hx(bytes(20));
const topic = () => hx(bytes(32));
const receiptLogs = [
  [{ address: addr(), topics: [topic(), topic()], data: hx(bytes(64)) }, { address: addr(), topics: [], data: '0x' }],
  [],
  [{ address: addr(), topics: [topic()], data: hx(bytes(3)) }],
  [
    { address: addr(), topics: [topic(), topic(), topic(), topic()], data: '0x' },
    { address: addr(), topics: [topic()], data: hx(bytes(1)) },
    { address: addr(), topics: [topic(), topic()], data: hx(bytes(32)) },
  ],
];
const contractAddress = addr();
let cumulative = 0n;
const receipts = txs.map((tx, i) => {
  const gasUsed = 21000n + BigInt(i) * 1000n;
  cumulative += gasUsed;
  return {
    tx_hash: tx.hash, tx_type: tx.type, success: i !== 2, cumulative_gas_used: cumulative, gas_used: gasUsed,
    logs: receiptLogs[i], contract_address: tx.to === null ? contractAddress : null,
  };
});
// The header's bloom covers every receipt's logs, as a sealed block's does.
header.logs_bloom = bloomOf(receiptLogs.flat());

const ejsHeader = createBlockHeader({
  parentHash: header.parent_hash, uncleHash: header.ommers_hash, coinbase: header.beneficiary,
  stateRoot: header.state_root, transactionsTrie: header.transactions_root, receiptTrie: header.receipts_root,
  logsBloom: header.logs_bloom, difficulty: header.difficulty, number: header.number, gasLimit: header.gas_limit,
  gasUsed: header.gas_used, timestamp: header.timestamp, extraData: header.extra_data, mixHash: header.mix_hash,
  nonce: getBytes('0x' + header.nonce.toString(16).padStart(16, '0')), baseFeePerGas: header.base_fee_per_gas,
}, { common });
const blockHash = hx(ejsHeader.hash());

function headerRecord(h) {
  const parts = [];
  for (const [k, v] of Object.entries(h)) {
    let text;
    if (v instanceof Uint8Array) text = `"${hx(v)}"`;
    else if (k === 'difficulty') text = `"${qty(v)}"`;
    else text = v.toString(10);
    parts.push(`"${k}":${text}`);
  }
  return `{${parts.join(',')}}`;
}
const blockRecord = `{"header":${headerRecord(header)},"transactions":[${txs.map(txRecord).join(',')}],"seal":null}`;
const receiptsRecord = '[' + receipts.map((r) =>
  `{"tx_hash":"${r.tx_hash}","tx_type":${r.tx_type},"success":${r.success},` +
  `"cumulative_gas_used":${r.cumulative_gas_used},"gas_used":${r.gas_used},` +
  `"logs":[${r.logs.map((l) => `{"address":"${l.address}","topics":[${l.topics.map((t) => `"${t}"`).join(',')}],"data":"${l.data}"}`).join(',')}],` +
  `"contract_address":${r.contract_address === null ? 'null' : `"${r.contract_address}"`}}`).join(',') + ']';

function blockForm(full) {
  return {
    baseFeePerGas: qty(header.base_fee_per_gas), difficulty: qty(header.difficulty), extraData: hx(header.extra_data),
    gasLimit: qty(header.gas_limit), gasUsed: qty(header.gas_used), hash: blockHash, logsBloom: hx(header.logs_bloom),
    miner: hx(header.beneficiary), mixHash: hx(header.mix_hash),
    nonce: '0x' + header.nonce.toString(16).padStart(16, '0'), number: qty(header.number),
    parentHash: hx(header.parent_hash), receiptsRoot: hx(header.receipts_root), sha3Uncles: hx(header.ommers_hash),
    stateRoot: hx(header.state_root), timestamp: qty(header.timestamp),
    transactions: txs.map((tx, i) => full ? txForm(tx, { hash: blockHash, number: header.number, index: i }) : tx.hash),
    transactionsRoot: hx(header.transactions_root), uncles: [],
  };
}

function effectiveGasPrice(tx) {
  if (tx.type === 0) return tx.gasPrice;
  const offered = header.base_fee_per_gas + tx.maxPriorityFeePerGas;
  return offered < tx.maxFeePerGas ? offered : tx.maxFeePerGas;
}

function receiptForm(i, firstLogIndex) {
  const r = receipts[i];
  const tx = txs[i];
  return {
    blockHash, blockNumber: qty(header.number), contractAddress: r.contract_address,
    cumulativeGasUsed: qty(r.cumulative_gas_used), effectiveGasPrice: qty(effectiveGasPrice(tx)),
    from: tx.from.toLowerCase(), gasUsed: qty(r.gas_used),
    logs: r.logs.map((l, k) => ({
      address: l.address, blockHash, blockNumber: qty(header.number), data: l.data, logIndex: qty(firstLogIndex + k),
      removed: false, topics: l.topics, transactionHash: r.tx_hash, transactionIndex: qty(i),
    })),
    logsBloom: hx(bloomOf(r.logs)), status: r.success ? '0x1' : '0x0', to: tx.to === null ? null : tx.to.toLowerCase(),
    transactionHash: r.tx_hash, transactionIndex: qty(i), type: qty(r.tx_type),
  };
}

// --- ethers reads the texts ------------------------------------------------
// A provider whose transport answers every call with one fixed text: ethers'
// own formatters then read it as from a node. Any other method fails, so
// ethers must find all it needs in the text (effectiveGasPrice included).
class FixedProvider extends JsonRpcProvider {
  constructor(method, text) {
    super('http://127.0.0.1:1', Network.from(Number(CHAIN_ID)), { staticNetwork: true, batchMaxCount: 1 });
    this.method = method;
    this.text = text;
  }
  async _send(payload) {
    const calls = Array.isArray(payload) ? payload : [payload];
    return calls.map((p) => {
      if (p.method !== this.method) throw new Error('unexpected call ' + p.method);
      return { id: p.id, result: JSON.parse(this.text) };
    });
  }
}

const str = (v) => (v === null || v === undefined ? null : v.toString());
function readTx(t) {
  return {
    hash: t.hash, from: t.from.toLowerCase(), to: t.to === null ? null : t.to.toLowerCase(), type: t.type,
    nonce: t.nonce, chainId: str(t.chainId), gasLimit: str(t.gasLimit), value: str(t.value), data: t.data,
    gasPrice: str(t.gasPrice), maxFeePerGas: str(t.maxFeePerGas), maxPriorityFeePerGas: str(t.maxPriorityFeePerGas),
    r: t.signature.r, s: t.signature.s, yParity: t.signature.yParity, blockHash: t.blockHash,
    blockNumber: t.blockNumber, index: t.index,
    // The envelope ethers rebuilds from the object must be the signed one.
    serialized: Transaction.from(t).serialized,
  };
}
function checkTx(read, tx) {
  check(read.hash === tx.hash, 'ethers hash');
  check(read.from === tx.from.toLowerCase(), 'ethers from');
  check(read.serialized === tx.serialized, 'ethers rebuilt envelope');
  check(read.yParity === tx.signature.yParity, 'ethers y parity');
}

const forms = {};
{
  const text = canon(blockForm(false));
  const b = await new FixedProvider('eth_getBlockByHash', text).getBlock(blockHash, false);
  check(b.hash === blockHash && b.transactions.join() === txs.map((t) => t.hash).join(), 'ethers block');
  forms.block_hashes = {
    expected: text,
    ethers: { hash: b.hash, number: b.number, nonce: b.nonce, miner: b.miner.toLowerCase(), baseFeePerGas: str(b.baseFeePerGas),
      gasUsed: str(b.gasUsed), timestamp: b.timestamp, prevRandao: b.prevRandao, transactions: b.transactions },
  };
}
{
  const text = canon(blockForm(true));
  const b = await new FixedProvider('eth_getBlockByHash', text).getBlock(blockHash, true);
  const read = b.prefetchedTransactions.map(readTx);
  read.forEach((r, i) => {
    checkTx(r, txs[i]);
    check(r.blockHash === blockHash && r.index === i && r.blockNumber === Number(header.number), 'ethers tx place');
  });
  forms.block_full = { expected: text, ethers: { hash: b.hash, transactions: read } };
}
forms.transactions = [];
for (let i = 0; i < txs.length; i++) {
  for (const mined of [true, false]) {
    const at = mined ? { hash: blockHash, number: header.number, index: i } : null;
    const text = canon(txForm(txs[i], at));
    const t = await new FixedProvider('eth_getTransactionByHash', text).getTransaction(txs[i].hash);
    const read = readTx(t);
    checkTx(read, txs[i]);
    forms.transactions.push({ index: i, mined, expected: text, ethers: read });
  }
}
forms.receipts = [];
let firstLogIndex = 0;
for (let i = 0; i < receipts.length; i++) {
  const text = canon(receiptForm(i, firstLogIndex));
  const r = await new FixedProvider('eth_getTransactionReceipt', text).getTransactionReceipt(txs[i].hash);
  check(r.logsBloom === hx(bloomOf(receipts[i].logs)), 'ethers bloom');
  check(r.gasPrice === effectiveGasPrice(txs[i]), 'ethers effective gas price');
  check(r.status === (receipts[i].success ? 1 : 0), 'ethers status');
  forms.receipts.push({
    index: i, first_log_index: firstLogIndex, expected: text,
    ethers: {
      hash: r.hash, from: r.from.toLowerCase(), to: r.to === null ? null : r.to.toLowerCase(),
      contractAddress: r.contractAddress === null ? null : r.contractAddress.toLowerCase(), index: r.index,
      blockHash: r.blockHash, blockNumber: r.blockNumber, status: r.status, type: r.type, gasUsed: str(r.gasUsed),
      cumulativeGasUsed: str(r.cumulativeGasUsed), gasPrice: str(r.gasPrice), logsBloom: r.logsBloom,
      logs: r.logs.map((l) => ({ index: l.index, transactionIndex: l.transactionIndex, address: l.address.toLowerCase(),
        topics: l.topics, data: l.data, removed: l.removed })),
    },
  });
  firstLogIndex += receipts[i].logs.length;
}

const fixture = {
  generated_by: 'tools/oracles/rpc_forms.mjs; do not edit',
  chain_id: Number(CHAIN_ID),
  block: blockRecord,
  receipts: receiptsRecord,
  forms,
};
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(fixture, null, 1) + '\n');
console.log('wrote', out);
