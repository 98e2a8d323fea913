// Compiles the benchmark contracts in contracts/ with the pinned solc and
// writes bench/evm/data/contracts.json: each case's deployed (runtime) code,
// the calldata of the call the benchmark makes, and the gas limit it gets.
// The benchmark installs the code at a fixed address over an empty storage,
// so every run starts from the same state. Deterministic: no metadata hash,
// fixed compiler settings, sources read in a fixed order.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import solc from 'solc';
import { Interface } from 'ethers';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../bench/evm/data/contracts.json');

const SOURCES = ['KeccakLoop.sol', 'MemoryCopy.sol', 'StorageHeavy.sol', 'Erc20Batch.sol', 'Recursion.sol'];

// One row per benchmark case: which contract, which call, how much gas.
const CASES = [
  { name: 'keccak_loop', source: 'KeccakLoop.sol', contract: 'KeccakLoop', fn: 'run', args: [20000], gas: 30_000_000 },
  { name: 'memory_copy', source: 'MemoryCopy.sol', contract: 'MemoryCopy', fn: 'run', args: [200], gas: 30_000_000 },
  { name: 'storage_heavy', source: 'StorageHeavy.sol', contract: 'StorageHeavy', fn: 'run', args: [500], gas: 30_000_000 },
  { name: 'erc20_transfers', source: 'Erc20Batch.sol', contract: 'Erc20Batch', fn: 'batch', args: [500], gas: 30_000_000 },
  { name: 'recursive_calls', source: 'Recursion.sol', contract: 'Recursion', fn: 'depth', args: [400], gas: 30_000_000 },
  { name: 'recursive_fib', source: 'Recursion.sol', contract: 'Recursion', fn: 'fib', args: [22], gas: 30_000_000 },
];

const input = {
  language: 'Solidity',
  sources: Object.fromEntries(
    SOURCES.map((f) => [f, { content: readFileSync(join(here, 'contracts', f), 'utf8') }]),
  ),
  settings: {
    optimizer: { enabled: true, runs: 200 },
    evmVersion: 'cancun',
    metadata: { bytecodeHash: 'none', appendCBOR: false },
    outputSelection: { '*': { '*': ['abi', 'evm.deployedBytecode.object'] } },
  },
};

const result = JSON.parse(solc.compile(JSON.stringify(input)));
const errors = (result.errors || []).filter((e) => e.severity === 'error');
if (errors.length) {
  for (const e of errors) console.error(e.formattedMessage);
  process.exit(1);
}

const cases = CASES.map((c) => {
  const compiled = result.contracts[c.source][c.contract];
  const iface = new Interface(compiled.abi);
  return {
    name: c.name,
    contract: c.contract,
    call: `${c.fn}(${c.args.join(', ')})`,
    code: '0x' + compiled.evm.deployedBytecode.object,
    calldata: iface.encodeFunctionData(c.fn, c.args),
    gas_limit: c.gas,
  };
});

const doc = {
  generated_by: 'tools/oracles/evm_bench_contracts.mjs; do not edit',
  compiler: `solc ${solc.version()}`,
  settings: 'optimizer runs 200, evm cancun, no metadata',
  cases,
};
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 2) + '\n');
console.log(`wrote ${cases.length} cases to ${out}`);
