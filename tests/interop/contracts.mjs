// The test contract, compiled at test time with the solc of node_modules.
//
//   const { abi, bytecode } = probe();    // compiled once per process
//
// The node runs the Cancun rules, so the compiler is held to "cancun":
// newer EVM targets would emit opcodes the node does not know.

import { createRequire } from "node:module";

import { ethers } from "ethers";

const require = createRequire(import.meta.url);

export const PROBE_SOURCE = `// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

contract Probe {
    uint256 public stored;                        // slot 0
    mapping(address => uint256) public credits;   // slot 1

    event Stored(address indexed by, uint256 indexed value, bytes note);
    event Pinged(uint256 indexed seq, address from);
    event Blob(uint256 indexed seq, bytes data);

    error TooLarge(uint256 given, uint256 limit);

    uint256 public constant LIMIT = 1000000;

    constructor(uint256 initial) {
        stored = initial;
    }

    function store(uint256 value) external {
        if (value > LIMIT) revert TooLarge(value, LIMIT);
        stored = value;
        credits[msg.sender] += value;
        emit Stored(msg.sender, value, "stored");
    }

    function get() external view returns (uint256) {
        return stored;
    }

    function ping(uint256 seq) external {
        emit Pinged(seq, msg.sender);
    }

    /// n logs of size bytes each: makes big notifications cheaply.
    function spam(uint256 n, uint256 size) external {
        bytes memory blob = new bytes(size);
        for (uint256 i = 0; i < n; i++) emit Blob(i, blob);
    }

    /// Writes one word at any slot, for reading storage back at chosen slots.
    function poke(bytes32 slot, uint256 value) external {
        assembly {
            sstore(slot, value)
        }
    }

    /// Splits the value sent evenly among the given accounts.
    function fund(address payable[] calldata to) external payable {
        uint256 each = msg.value / to.length;
        for (uint256 i = 0; i < to.length; i++) to[i].transfer(each);
    }
}
`;

let cached;

/// { abi, bytecode } of Probe; throws with the compiler's errors.
export function probe() {
    if (cached) return cached;
    const solc = require("solc");
    const input = {
        language: "Solidity",
        sources: { "Probe.sol": { content: PROBE_SOURCE } },
        settings: {
            evmVersion: "cancun",
            optimizer: { enabled: true, runs: 200 },
            outputSelection: { "*": { "*": ["abi", "evm.bytecode.object"] } },
        },
    };
    const output = JSON.parse(solc.compile(JSON.stringify(input)));
    const errors = (output.errors ?? []).filter((e) => e.severity === "error");
    if (errors.length) throw new Error(`solc: ${errors.map((e) => e.formattedMessage).join("\n")}`);
    const c = output.contracts["Probe.sol"].Probe;
    cached = { abi: c.abi, bytecode: `0x${c.evm.bytecode.object}`, solcVersion: solc.version() };
    return cached;
}

/// Deploys Probe(initial) with an ethers signer; resolves with the contract.
export async function deployProbe(signer, initial = 42n) {
    const { abi, bytecode } = probe();
    const factory = new ethers.ContractFactory(abi, bytecode, signer);
    const contract = await factory.deploy(initial);
    await contract.waitForDeployment();
    return contract;
}
