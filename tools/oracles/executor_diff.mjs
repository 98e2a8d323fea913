// Block executions judged by @ethereumjs/vm: solc-compiled contracts (an
// ERC-20, a CREATE2 factory, a reentrant vault and its attacker, a reverting
// constructor, a transient-storage lock, a constructor that self-destructs)
// run as signed transactions under the Cancun rules, one block per scenario,
// through runTx with BLOCKHASH 0 and PREVRANDAO = the parent hash. For every
// transaction the file keeps the raw envelope and the reference's status,
// gas used, logs and created address; after the block, every watched
// account's nonce, balance, code hash and storage (hashed slot -> word).
//
// Run from tools/oracles, where @ethereumjs/vm and solc are pinned (the
// fixture records both versions): node executor_diff.mjs
import { writeFileSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { createVM, runTx } from '@ethereumjs/vm';
import { createCustomCommon, Mainnet, Hardfork } from '@ethereumjs/common';
import { createBlock } from '@ethereumjs/block';
import { createLegacyTx, createFeeMarket1559Tx } from '@ethereumjs/tx';
import { RLP } from '@ethereumjs/rlp';
import {
  Account, Address, createAddressFromString, bytesToHex, hexToBytes, privateToAddress, createContractAddress, createContractAddress2,
} from '@ethereumjs/util';
import { keccak_256 } from '@noble/hashes/sha3.js';

const require = createRequire(import.meta.url);
const solc = require('solc');
const VM_VERSION = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)),
  'node_modules/@ethereumjs/vm/package.json'), 'utf8')).version;
const SOLC_VERSION = solc.version();

const here = dirname(fileURLToPath(import.meta.url));
// From a scratch copy, name the repository's fixture path as the argument.
const out = process.argv[2] ?? join(here, '../../crates/evm/tests/data/executor_diff.json');

const CHAIN_ID = 734861n;
const common = createCustomCommon({ chainId: Number(CHAIN_ID) }, Mainnet, { hardfork: Hardfork.Cancun });

const SOURCE = `
// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

contract Token {
    mapping(address => uint256) public balanceOf;
    mapping(address => mapping(address => uint256)) public allowance;
    event Transfer(address indexed from, address indexed to, uint256 value);
    event Approval(address indexed owner, address indexed spender, uint256 value);
    constructor(uint256 supply) { balanceOf[msg.sender] = supply; emit Transfer(address(0), msg.sender, supply); }
    function transfer(address to, uint256 v) external returns (bool) { _move(msg.sender, to, v); return true; }
    function approve(address s, uint256 v) external returns (bool) {
        allowance[msg.sender][s] = v; emit Approval(msg.sender, s, v); return true;
    }
    function transferFrom(address f, address to, uint256 v) external returns (bool) {
        allowance[f][msg.sender] -= v; _move(f, to, v); return true;
    }
    function _move(address f, address to, uint256 v) internal {
        balanceOf[f] -= v; balanceOf[to] += v; emit Transfer(f, to, v);
    }
}

contract Child {
    uint256 public value;
    address public owner;
    constructor(uint256 v) payable { value = v; owner = msg.sender; }
    function bump() external { value += 1; }
}

contract Factory {
    event Deployed(address child, bytes32 salt);
    function deploy(bytes32 salt, uint256 v) external payable returns (address c) {
        c = address(new Child{salt: salt, value: msg.value}(v));
        emit Deployed(c, salt);
    }
    function deployAndBump(bytes32 salt) external returns (address c) {
        Child child = new Child{salt: salt}(7);
        child.bump();
        c = address(child);
    }
}

contract Vault {
    mapping(address => uint256) public deposits;
    function deposit() external payable { deposits[msg.sender] += msg.value; }
    // Pays before it books: a reentrant caller drains it.
    function withdraw() external {
        uint256 amount = deposits[msg.sender];
        require(amount > 0, "nothing");
        (bool ok,) = msg.sender.call{value: amount}("");
        require(ok, "send failed");
        deposits[msg.sender] = 0;
    }
}

contract Attacker {
    Vault public vault;
    uint256 public rounds;
    constructor(Vault v) { vault = v; }
    function attack() external payable { vault.deposit{value: msg.value}(); vault.withdraw(); }
    receive() external payable {
        if (rounds < 3 && address(vault).balance >= msg.value) { rounds += 1; vault.withdraw(); }
    }
}

contract Reverter {
    constructor() { require(false, "constructor says no"); }
}

contract TryCreate {
    uint256 public failures;
    function run() external { try new Reverter() returns (Reverter) {} catch { failures += 1; } }
}

contract Locked {
    uint256 public count;
    modifier nonReentrant() {
        assembly { if tload(0) { revert(0, 0) } tstore(0, 1) }
        _;
        assembly { tstore(0, 0) }
    }
    function enter(bool again) external nonReentrant {
        count += 1;
        if (again) Locked(address(this)).enter(false);
    }
    function peek() external view returns (uint256 v) { assembly { v := tload(0) } }
    function tryTwice() external { try this.enter(true) {} catch { count += 100; } }
}

contract Ephemeral {
    constructor(address payable to) payable { selfdestruct(to); }
}

contract EphemeralFactory {
    function make(address payable to) external payable returns (address e) {
        e = address(new Ephemeral{value: msg.value}(to));
    }
}
`;

function compile() {
  const input = {
    language: 'Solidity',
    sources: { 'c.sol': { content: SOURCE } },
    settings: { evmVersion: 'cancun', optimizer: { enabled: false }, outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } } },
  };
  const output = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (output.errors ?? []).filter((e) => e.severity === 'error');
  if (errors.length) throw new Error(errors.map((e) => e.formattedMessage).join('\n'));
  const contracts = {};
  for (const [name, c] of Object.entries(output.contracts['c.sol'])) contracts[name] = { abi: c.abi, code: c.evm.bytecode.object };
  return contracts;
}

// ABI encoding of the few argument kinds used here: words only.
function word(v) {
  if (typeof v === 'boolean') v = v ? 1n : 0n;
  if (typeof v === 'string') v = BigInt(v);
  return v.toString(16).padStart(64, '0');
}
function selector(signature) {
  return Buffer.from(keccak_256(new TextEncoder().encode(signature))).toString('hex').slice(0, 8);
}
function call(signature, ...args) { return '0x' + selector(signature) + args.map(word).join(''); }
function create(contracts, name, ...args) { return '0x' + contracts[name].code + args.map(word).join(''); }

const KEYS = [1, 2, 3].map((n) => hexToBytes('0x' + (0x1000 + n).toString(16).padStart(64, '0')));
const SENDERS = KEYS.map((k) => new Address(privateToAddress(k)));
const COINBASE = new Address(hexToBytes('0x' + 'c0'.repeat(20)));
const PARENT_HASH = hexToBytes('0x' + '5a'.repeat(32));
const FRESH = new Address(hexToBytes('0x' + '00'.repeat(19) + '77'));
const GWEI = 1_000_000_000n;
const ETHER = 10n ** 18n;

function sign(key, fields) {
  const base = { gasLimit: 3_000_000n, value: 0n, data: '0x', ...fields };
  const tx = fields.maxFeePerGas !== undefined
    ? createFeeMarket1559Tx({ chainId: CHAIN_ID, ...base }, { common })
    : createLegacyTx({ gasPrice: 2n * GWEI, ...base }, { common });
  return tx.sign(key);
}

function scenarios(contracts) {
  const [a, b, c] = SENDERS;
  const token = createContractAddress(a, 0n);
  const factory = createContractAddress(a, 0n);
  const vault = createContractAddress(a, 0n);
  const attacker = createContractAddress(b, 0n);
  const locked = createContractAddress(a, 0n);
  const ephemeralFactory = createContractAddress(a, 0n);
  const tryCreate = createContractAddress(a, 1n);
  const salt = '0x' + '11'.repeat(32);
  const childInit = contracts.Child.code + word(5n);
  const child = createContractAddress2(factory, hexToBytes(salt), hexToBytes('0x' + childInit));
  const salt2 = '0x' + '22'.repeat(32);
  const child2 = createContractAddress2(factory, hexToBytes(salt2), hexToBytes('0x' + contracts.Child.code + word(7n)));
  return [
    {
      name: 'erc20 transfers, approvals, a failing transfer, plain and zero-value transfers',
      txs: [
        [0, { nonce: 0n, data: create(contracts, 'Token', 1_000_000n) }],
        [0, { nonce: 1n, to: token, data: call('transfer(address,uint256)', b.toString(), 2_500n) }],
        [0, { nonce: 2n, to: token, data: call('approve(address,uint256)', c.toString(), 1_000n), maxFeePerGas: 5n * GWEI, maxPriorityFeePerGas: 2n * GWEI }],
        [2, { nonce: 0n, to: token, data: call('transferFrom(address,address,uint256)', a.toString(), c.toString(), 600n) }],
        [1, { nonce: 0n, to: token, data: call('transfer(address,uint256)', c.toString(), 9_999_999n) }],
        [1, { nonce: 1n, to: FRESH, value: 0n, gasLimit: 21_000n }],
        [2, { nonce: 1n, to: a, value: 12_345n, gasLimit: 21_000n, maxFeePerGas: 3n * GWEI, maxPriorityFeePerGas: 0n }],
      ],
      watch: [token, FRESH],
    },
    {
      name: 'create2 factory: deploy with value, collide, deploy and call in one transaction',
      txs: [
        [0, { nonce: 0n, data: create(contracts, 'Factory') }],
        [1, { nonce: 0n, to: factory, value: 1_000n, data: call('deploy(bytes32,uint256)', salt, 5n) }],
        [1, { nonce: 1n, to: factory, data: call('deploy(bytes32,uint256)', salt, 5n) }],
        [2, { nonce: 0n, to: child, data: call('bump()') }],
        [2, { nonce: 1n, to: factory, data: call('deployAndBump(bytes32)', salt2) }],
      ],
      watch: [factory, child, child2],
    },
    {
      name: 'reentrancy drains a vault that pays before it books',
      txs: [
        [0, { nonce: 0n, data: create(contracts, 'Vault') }],
        [0, { nonce: 1n, to: vault, value: 3n * ETHER, data: call('deposit()') }],
        [1, { nonce: 0n, data: create(contracts, 'Attacker', BigInt(vault.toString())) }],
        [1, { nonce: 1n, to: attacker, value: ETHER, data: call('attack()') }],
        [2, { nonce: 0n, to: vault, data: call('withdraw()') }],
      ],
      watch: [vault, attacker],
    },
    {
      name: 'reverting constructor, directly and under try',
      txs: [
        [1, { nonce: 0n, data: create(contracts, 'Reverter') }],
        [0, { nonce: 0n, data: create(contracts, 'Reverter') }],
        [0, { nonce: 1n, data: create(contracts, 'TryCreate') }],
        [2, { nonce: 0n, to: tryCreate, data: call('run()') }],
      ],
      watch: [createContractAddress(b, 0n), createContractAddress(a, 0n), tryCreate, createContractAddress(tryCreate, 1n)],
    },
    {
      name: 'transient-storage lock: reentry refused, cleared between transactions',
      txs: [
        [0, { nonce: 0n, data: create(contracts, 'Locked') }],
        [1, { nonce: 0n, to: locked, data: call('enter(bool)', false) }],
        [1, { nonce: 1n, to: locked, data: call('enter(bool)', true) }],
        [2, { nonce: 0n, to: locked, data: call('tryTwice()') }],
        [2, { nonce: 1n, to: locked, data: call('enter(bool)', false) }],
      ],
      watch: [locked],
    },
    {
      name: 'constructor self-destruct, directly and from a factory',
      txs: [
        [1, { nonce: 0n, value: 777n, data: create(contracts, 'Ephemeral', BigInt(FRESH.toString())) }],
        [0, { nonce: 0n, data: create(contracts, 'EphemeralFactory') }],
        [0, { nonce: 1n, to: ephemeralFactory, value: 55n, data: call('make(address)', c.toString()) }],
      ],
      watch: [createContractAddress(b, 0n), ephemeralFactory, createContractAddress(ephemeralFactory, 1n), FRESH],
    },
  ];
}

const hex = (b) => bytesToHex(b);

async function run(scenario, number) {
  const vm = await createVM({ common });
  for (const s of SENDERS) await vm.stateManager.putAccount(s, new Account(0n, 100n * ETHER));
  const block = createBlock({
    header: {
      number, timestamp: 1_700_000_000n + number, coinbase: COINBASE, gasLimit: 30_000_000n,
      baseFeePerGas: GWEI, mixHash: PARENT_HASH, parentHash: PARENT_HASH, difficulty: 0n,
    },
  }, { common });
  const created = new Set();
  vm.evm.events.on('newContract', (e, resolve) => { created.add(e.address.toString()); resolve?.(); });
  const txs = [];
  for (const [signer, fields] of scenario.txs) {
    const tx = sign(KEYS[signer], fields);
    const r = await runTx(vm, { tx, block, skipBlockGasLimitValidation: false });
    const ex = r.execResult;
    txs.push({
      raw: hex(tx.serialize()),
      success: ex.exceptionError === undefined,
      gas_used: Number(r.totalGasSpent),
      logs: ex.logs?.map(([address, topics, data]) => ({ address: hex(address), topics: topics.map(hex), data: hex(data) })) ?? [],
      contract_address: r.createdAddress && ex.exceptionError === undefined ? r.createdAddress.toString() : null,
    });
  }
  const watched = new Set([...SENDERS.map(String), COINBASE.toString(), ...scenario.watch.map(String), ...created]);
  const accounts = [];
  for (const address of [...watched].sort()) {
    const account = await vm.stateManager.getAccount(createAddressFromString(address));
    if (account === undefined || account.isEmpty()) {
      accounts.push({ address, absent: true });
      continue;
    }
    const storage = Object.entries(await vm.stateManager.dumpStorage(createAddressFromString(address)))
      .map(([k, v]) => [k, '0x' + Buffer.from(RLP.decode(v)).toString('hex')]).sort();
    accounts.push({
      address, nonce: Number(account.nonce), balance: '0x' + account.balance.toString(16),
      code_hash: hex(account.codeHash), storage: Object.fromEntries(storage),
    });
  }
  return {
    name: scenario.name,
    block: { number: Number(number), timestamp: Number(block.header.timestamp), coinbase: COINBASE.toString(), base_fee: Number(GWEI), prevrandao: hex(PARENT_HASH) },
    pre: SENDERS.map((s) => ({ address: s.toString(), balance: '0x' + (100n * ETHER).toString(16) })),
    txs,
    accounts,
  };
}

const contracts = compile();
const results = [];
let number = 10n;
for (const s of scenarios(contracts)) results.push(await run(s, number++));
const fixture = {
  generated_by: 'tools/oracles/executor_diff.mjs; do not edit',
  reference: `@ethereumjs/vm ${VM_VERSION}, solc ${SOLC_VERSION}`,
  chain_id: Number(CHAIN_ID),
  scenarios: results,
};
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(fixture, null, 1) + '\n');
