// Compiles the contract that the RPC call and estimate tests deploy and writes
// crates/rpc/tests/data/rpc_contracts.json: its creation code, the calldata
// of each call the tests make, and what solc's ABI (through ethers) says the
// answers are: the encoded return values and the encoded custom error.
// Deterministic: no metadata hash, fixed compiler settings, fixed arguments.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import solc from 'solc';
import { Interface } from 'ethers';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/rpc/tests/data/rpc_contracts.json');

const SOURCE = `// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

contract RpcProbe {
    uint256 public stored;

    error Refused(uint256 code, string reason);
    event Stored(address indexed by, uint256 value);

    constructor() {
        stored = 7;
    }

    function get() external view returns (uint256) {
        return stored;
    }

    function add(uint256 a, uint256 b) external pure returns (uint256) {
        return a + b;
    }

    // The event first, so the SSTORE is the last costly step.
    function set(uint256 v) external {
        emit Stored(msg.sender, v);
        stored = v;
    }

    // Clearing a set slot earns a refund, so the gas a run reports is less
    // than the limit the run needs.
    function clear() external {
        stored = 0;
    }

    function refuse(uint256 code) external pure {
        revert Refused(code, "refused");
    }

    // Never ends: runs out of gas at any limit.
    function spin() external {
        for (;;) {
            stored += 1;
        }
    }

    function env()
        external
        view
        returns (uint256 number, uint256 timestamp, uint256 chainId, uint256 randao, address caller)
    {
        return (block.number, block.timestamp, block.chainid, block.prevrandao, msg.sender);
    }

    function pay() external payable returns (uint256) {
        return msg.value;
    }
}
`;

const input = {
  language: 'Solidity',
  sources: { 'RpcProbe.sol': { content: SOURCE } },
  settings: {
    optimizer: { enabled: true, runs: 200 },
    evmVersion: 'cancun',
    metadata: { bytecodeHash: 'none', appendCBOR: false },
    outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object', 'evm.deployedBytecode.object'] } },
  },
};

const result = JSON.parse(solc.compile(JSON.stringify(input)));
const errors = (result.errors || []).filter((e) => e.severity === 'error');
if (errors.length) {
  for (const e of errors) console.error(e.formattedMessage);
  process.exit(1);
}
const compiled = result.contracts['RpcProbe.sol'].RpcProbe;
const iface = new Interface(compiled.abi);

// One row per call the tests make; `result` / `revert` are the ABI's
// encodings of what the call must answer.
const calls = {
  get: { calldata: iface.encodeFunctionData('get', []), result: iface.encodeFunctionResult('get', [7]) },
  add: { calldata: iface.encodeFunctionData('add', [2, 3]), result: iface.encodeFunctionResult('add', [5]) },
  set: { calldata: iface.encodeFunctionData('set', [0x1234]) },
  clear: { calldata: iface.encodeFunctionData('clear', []) },
  refuse: {
    calldata: iface.encodeFunctionData('refuse', [42]),
    revert: iface.encodeErrorResult('Refused', [42, 'refused']),
  },
  spin: { calldata: iface.encodeFunctionData('spin', []) },
  env: { calldata: iface.encodeFunctionData('env', []) },
  pay: { calldata: iface.encodeFunctionData('pay', []) },
};

const doc = {
  generated_by: 'tools/oracles/rpc_contracts.mjs; do not edit',
  compiler: `solc ${solc.version()}`,
  settings: 'optimizer runs 200, evm cancun, no metadata',
  contract: 'RpcProbe',
  creation_code: '0x' + compiled.evm.bytecode.object,
  runtime_code: '0x' + compiled.evm.deployedBytecode.object,
  stored_topic: iface.getEvent('Stored').topicHash,
  calls,
};
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 2) + '\n');
console.log(`wrote ${Object.keys(calls).length} calls to ${out}`);
