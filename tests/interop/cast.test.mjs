// Foundry's cast (the binary shipped in @foundry-rs/cast), unchanged: block
// number, balance, send, receipt, call and logs. cast decodes answers with
// the common Rust client library, which refuses a receipt that lacks
// "effectiveGasPrice" and other fields Ethereum nodes always write.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { after, before, test } from "node:test";
import { promisify } from "node:util";

import { ethers } from "ethers";

import { probe } from "./contracts.mjs";
import { settle, startNode, toolBinary } from "./harness.mjs";

const run = promisify(execFile);
const CAST = toolBinary("cast");

let node;
let probeAddress;
let deployBlock;

/// Runs cast with the node's URL; resolves with its trimmed standard output.
async function cast(command, ...args) {
    try {
        const { stdout } = await run(CAST, [command, "--rpc-url", node.url, ...args], {
            timeout: 90_000,
            env: { ...process.env, NO_COLOR: "1", FOUNDRY_DISABLE_NIGHTLY_WARNING: "1" },
        });
        return stdout.trim();
    } catch (err) {
        const shown = args.map((a) => (a.length > 80 ? `${a.slice(0, 20)}...` : a)).join(" ");
        throw new Error(`cast ${command} ${shown}: ${err.stderr || err.message}`);
    }
}

const key = () => ["--private-key", node.privateKey];

before(async () => {
    node = await startNode();
    // a contract creation through cast itself: eth_estimateGas without "to"
    const { bytecode } = probe();
    const init = bytecode + ethers.AbiCoder.defaultAbiCoder().encode(["uint256"], [314n]).slice(2);
    const receipt = JSON.parse(await cast("send", "--json", ...key(), "--create", init));
    assert.equal(receipt.status, "0x1");
    probeAddress = ethers.getAddress(receipt.contractAddress);
    deployBlock = Number(receipt.blockNumber);
});

after(() => settle(() => node?.stop()));

test("block-number and balance agree with the node's own answers", async () => {
    const n = Number(await cast("block-number"));
    assert.ok(n >= deployBlock);
    assert.equal(BigInt(await node.rpc("eth_blockNumber")) >= BigInt(n), true);
    const balance = BigInt(await cast("balance", node.address));
    assert.ok(balance > 0n);
    assert.equal(BigInt(await cast("balance", ethers.Wallet.createRandom().address)), 0n);
    assert.equal(Number(await cast("chain-id")), node.chainId);
});

test("send a transfer (EIP-1559 and legacy) and read its receipt back", async () => {
    for (const legacy of [false, true]) {
        const to = ethers.Wallet.createRandom().address;
        const flags = legacy ? ["--legacy"] : [];
        const sent = JSON.parse(await cast("send", "--json", ...key(), ...flags, to, "--value", "123456"));
        assert.equal(sent.status, "0x1");
        assert.equal(sent.type, legacy ? "0x0" : "0x2");
        assert.ok(BigInt(sent.effectiveGasPrice) > 0n);

        const receipt = JSON.parse(await cast("receipt", "--json", sent.transactionHash));
        assert.equal(receipt.transactionHash, sent.transactionHash);
        assert.equal(receipt.blockHash, sent.blockHash);
        assert.equal(BigInt(receipt.gasUsed), 21000n);
        assert.equal(ethers.getAddress(receipt.to), to);
        assert.equal(await cast("balance", to), "123456");

        // the plain text form decodes every field too
        const text = await cast("receipt", sent.transactionHash);
        assert.match(text, /status\s+1 \(success\)/);
        const field = await cast("receipt", sent.transactionHash, "effectiveGasPrice");
        assert.equal(BigInt(field), BigInt(sent.effectiveGasPrice));

        const tx = JSON.parse(await cast("tx", "--json", sent.transactionHash));
        assert.equal(tx.hash, sent.transactionHash);
        assert.equal(ethers.getAddress(tx.from), ethers.getAddress(node.address));
    }
});

test("call a view function and send a contract call", async () => {
    assert.equal(await cast("call", probeAddress, "get()(uint256)"), "314");
    const sent = JSON.parse(await cast("send", "--json", ...key(), probeAddress, "store(uint256)", "2718"));
    assert.equal(sent.status, "0x1");
    assert.equal(await cast("call", probeAddress, "get()(uint256)"), "2718");
    assert.equal(BigInt(await cast("storage", probeAddress, "0")), 2718n);
    await assert.rejects(cast("call", probeAddress, "store(uint256)", "9999999"), /TooLarge|0x677fd0e3|revert/);
});

test("logs of a block range, filtered by address and event", async () => {
    const sent = JSON.parse(await cast("send", "--json", ...key(), probeAddress, "ping(uint256)", "77"));
    const block = Number(sent.blockNumber);
    const logs = JSON.parse(
        await cast(
            "logs",
            "--json",
            "--from-block",
            String(deployBlock),
            "--to-block",
            String(block),
            "--address",
            probeAddress,
            "Pinged(uint256 indexed,address)",
        ),
    );
    assert.equal(logs.length, 1);
    assert.equal(logs[0].transactionHash, sent.transactionHash);
    assert.equal(BigInt(logs[0].topics[1]), 77n);
    assert.equal(logs[0].removed, false);

    const stored = JSON.parse(
        await cast("logs", "--json", "--from-block", String(deployBlock), "--address", probeAddress, "Stored(address indexed,uint256 indexed,bytes)"),
    );
    assert.ok(stored.some((l) => BigInt(l.topics[2]) === 2718n));
});
