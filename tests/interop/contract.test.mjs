// A solc-compiled contract deployed, called and read through ethers 6 and
// viem 2: calls, storage, gas estimates, custom-error reverts, log queries.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { ethers } from "ethers";
import { BaseError, ContractFunctionRevertedError, getContract } from "viem";

import { bloomOf, ethersClients, viemClients } from "./clients.mjs";
import { deployProbe, probe } from "./contracts.mjs";
import { settle, startNode } from "./harness.mjs";

let node;
let e;
let v;
let contract; // ethers Contract, deployed with 42
let address;

before(async () => {
    node = await startNode();
    e = ethersClients(node);
    v = viemClients(node);
    contract = await deployProbe(e.wallet, 42n);
    address = await contract.getAddress();
});

after(() =>
    settle(
        () => e?.destroy(),
        () => node?.stop(),
    ),
);

const word = (n) => ethers.zeroPadValue(ethers.toBeHex(n), 32);

describe("ethers 6", () => {
    test("the deployed code answers calls and its storage reads back", async () => {
        assert.notEqual(await e.provider.getCode(address), "0x");
        assert.equal(await contract.get(), 42n);
        assert.equal(await contract.stored(), 42n);
        assert.equal(await contract.LIMIT(), 1_000_000n);
        // ethers writes slot 0 as "0x0"
        assert.equal(await e.provider.getStorage(address, 0), word(42));
        assert.equal(await e.provider.getStorage(address, 5), word(0));
    });

    test("storage slots of every text length read as 256-bit numbers", async () => {
        const slots = [
            { name: "one digit", slot: 0x7n },
            { name: "three digits", slot: 0x123n },
            { name: "hashed, leading zero nibble", slot: BigInt(`0x0${"ab".repeat(31)}c`) },
            { name: "hashed, full width", slot: BigInt(`0x${"fe".repeat(32)}`) },
        ];
        for (const [i, c] of slots.entries()) {
            const tx = await contract.poke(word(c.slot), 1000n + BigInt(i));
            await tx.wait();
        }
        for (const [i, c] of slots.entries()) {
            assert.equal(await e.provider.getStorage(address, c.slot), word(1000n + BigInt(i)), c.name);
        }
        // the mapping slot credits[sender] is a hashed slot too
        const me = await e.wallet.getAddress();
        await (await contract.store(5n)).wait();
        const slot = ethers.keccak256(ethers.concat([ethers.zeroPadValue(me, 32), word(1)]));
        assert.equal(await e.provider.getStorage(address, slot), word(5));
        assert.equal(await contract.credits(me), 5n);
    });

    test("a gas estimate is enough and close to what the call uses", async () => {
        const estimate = await contract.store.estimateGas(77n);
        const tx = await contract.store(77n, { gasLimit: estimate });
        const receipt = await tx.wait();
        assert.equal(receipt.status, 1);
        assert.ok(receipt.gasUsed <= estimate);
        assert.ok(estimate - receipt.gasUsed <= estimate / 64n + 2300n, `estimate ${estimate}, used ${receipt.gasUsed}`);
        assert.equal(await contract.get(), 77n);
    });

    test("a custom-error revert decodes with its arguments", async () => {
        // staticCall runs eth_call, and ethers decodes the error itself
        await assert.rejects(contract.store.staticCall(2_000_000n), (err) => {
            assert.equal(err.code, "CALL_EXCEPTION");
            assert.equal(err.revert?.name, "TooLarge");
            assert.deepEqual([...err.revert.args], [2_000_000n, 1_000_000n]);
            return true;
        });
        // a plain send fails at its estimate and hands over the revert data
        await assert.rejects(contract.store(2_000_001n), (err) => {
            assert.equal(err.code, "CALL_EXCEPTION");
            const decoded = contract.interface.parseError(err.data);
            assert.equal(decoded?.name, "TooLarge");
            assert.deepEqual([...decoded.args], [2_000_001n, 1_000_000n]);
            return true;
        });
        const data = contract.interface.encodeFunctionData("store", [2_000_000n]);
        const answer = await node.post({ jsonrpc: "2.0", id: 9, method: "eth_call", params: [{ to: address, data }, "latest"] });
        assert.equal(answer.json.error.code, 3);
        assert.match(answer.json.error.message, /execution reverted/);
        const decoded = contract.interface.parseError(answer.json.error.data);
        assert.equal(decoded.name, "TooLarge");
        assert.deepEqual([...decoded.args], [2_000_000n, 1_000_000n]);
    });

    test("queryFilter over a block range and by block hash", async () => {
        const from = await e.provider.getBlockNumber();
        const receipts = [];
        for (const value of [11n, 12n, 13n]) receipts.push(await (await contract.store(value)).wait());
        const to = receipts.at(-1).blockNumber;

        const ranged = await contract.queryFilter(contract.filters.Stored(), from + 1, to);
        assert.deepEqual(
            ranged.map((l) => l.args.value),
            [11n, 12n, 13n],
        );
        for (const [i, l] of ranged.entries()) {
            assert.equal(l.transactionHash, receipts[i].hash);
            assert.equal(l.blockHash, receipts[i].blockHash);
            assert.equal(l.args.note, ethers.hexlify(ethers.toUtf8Bytes("stored")));
            assert.equal(l.removed, false);
        }
        const onlyTwelve = await contract.queryFilter(contract.filters.Stored(null, 12n), from + 1, to);
        assert.deepEqual(
            onlyTwelve.map((l) => l.args.value),
            [12n],
        );

        // ethers' queryFilter takes numbers only; its getLogs sends a block hash
        const filter = await contract.filters.Stored().getTopicFilter();
        const byHash = await e.provider.getLogs({ address, topics: filter, blockHash: receipts[1].blockHash });
        assert.ok(byHash.some((l) => l.transactionHash === receipts[1].hash));
        for (const l of byHash) assert.equal(l.blockHash, receipts[1].blockHash);
        const viemByHash = await v.public.getContractEvents({
            address,
            abi: probe().abi,
            eventName: "Stored",
            blockHash: receipts[1].blockHash,
        });
        assert.deepEqual(
            viemByHash.map((l) => l.transactionHash),
            byHash.map((l) => l.transactionHash),
        );
        assert.ok(viemByHash.some((l) => l.args.value === 12n));
    });

    test("receipts carry their logs' bloom and block-wide log indexes", async () => {
        const tx = await contract.spam(3n, 4n);
        const receipt = await tx.wait();
        assert.equal(receipt.logs.length, 3);
        assert.notEqual(receipt.logsBloom, `0x${"00".repeat(256)}`);
        assert.equal(receipt.logsBloom, bloomOf(receipt.logs));
        // the header's bloom is the union of its receipts' blooms
        const raw = await node.rpc("eth_getBlockByHash", [receipt.blockHash, false]);
        const union = new Uint8Array(256);
        for (const h of raw.transactions) {
            const r = await e.provider.getTransactionReceipt(h);
            ethers.getBytes(r.logsBloom).forEach((b, i) => (union[i] |= b));
        }
        assert.equal(raw.logsBloom, ethers.hexlify(union));
        const first = receipt.logs[0].index;
        assert.deepEqual(
            receipt.logs.map((l) => l.index),
            [first, first + 1, first + 2],
        );
        const all = await e.provider.getLogs({ blockHash: receipt.blockHash });
        assert.deepEqual(
            all.filter((l) => l.transactionHash === receipt.hash).map((l) => l.index),
            [first, first + 1, first + 2],
        );
    });
});

describe("viem 2", () => {
    let probeAddress;

    test("deploy, read, write and read storage", async () => {
        const { abi, bytecode } = probe();
        const hash = await v.wallet.deployContract({ abi, bytecode, args: [9n] });
        const receipt = await v.public.waitForTransactionReceipt({ hash, timeout: 60_000 });
        assert.equal(receipt.status, "success");
        probeAddress = receipt.contractAddress;
        assert.ok(probeAddress);
        const c = getContract({ address: probeAddress, abi, client: { public: v.public, wallet: v.wallet } });
        assert.equal(await c.read.get(), 9n);
        assert.equal(await v.public.getStorageAt({ address: probeAddress, slot: "0x0" }), word(9));

        const gas = await c.estimateGas.store([21n], { account: v.account });
        const write = await c.write.store([21n], { gas });
        const r2 = await v.public.waitForTransactionReceipt({ hash: write, timeout: 60_000 });
        assert.equal(r2.status, "success");
        assert.equal(await c.read.get(), 21n);
        assert.equal(BigInt(await v.public.getStorageAt({ address: probeAddress, slot: "0x0" })), 21n);

        const events = await c.getEvents.Stored({}, { fromBlock: r2.blockNumber, toBlock: r2.blockNumber });
        assert.equal(events.length, 1);
        assert.equal(events[0].args.value, 21n);
        assert.equal(events[0].args.by, v.account.address);
    });

    test("a custom-error revert reaches viem as the named error", async () => {
        const { abi } = probe();
        for (const run of [
            () => v.public.readContract({ address: probeAddress, abi, functionName: "store", args: [5_000_000n] }),
            () =>
                v.public.simulateContract({
                    address: probeAddress,
                    abi,
                    functionName: "store",
                    args: [5_000_000n],
                    account: v.account,
                }),
        ]) {
            await assert.rejects(run(), (err) => {
                assert.ok(err instanceof BaseError);
                const revert = err.walk((x) => x instanceof ContractFunctionRevertedError);
                assert.ok(revert, String(err));
                assert.equal(revert.data?.errorName, "TooLarge");
                assert.deepEqual(revert.data.args, [5_000_000n, 1_000_000n]);
                return true;
            });
        }
    });
});

describe("node answers", () => {
    test("what wallets meet that differs from other Ethereum nodes", async (t) => {
        if (node.kind !== "tessaril") return t.skip("the node's own rules");
        const head = await node.rpc("eth_getBalance", [node.address, "latest"]);
        const CASES = [
            {
                name: "no pending-transaction polling filter",
                call: ["eth_newPendingTransactionFilter", []],
                error: -32601,
            },
            {
                name: "state queries answer from the head whatever block they name",
                call: ["eth_getBalance", [node.address, "0x0"]],
                result: head,
            },
            {
                name: "a block tag in capitals is not a tag",
                call: ["eth_getBlockByNumber", ["LATEST", false]],
                error: -32602,
            },
            {
                name: "storage slot 0 written with one digit",
                call: ["eth_getStorageAt", [address, "0x0", "latest"]],
                result: word(await contract.stored()),
            },
        ];
        for (const c of CASES) {
            const res = await node.post({ jsonrpc: "2.0", id: 1, method: c.call[0], params: c.call[1] });
            if (c.error !== undefined) assert.equal(res.json.error?.code, c.error, `${c.name}: ${res.text}`);
            else assert.equal(res.json.result, c.result, `${c.name}: ${res.text}`);
        }
    });

    test("eth_call needs a 'to'; a creation estimate does not", async (t) => {
        if (node.kind !== "tessaril") return t.skip("the node's own rule");
        const { bytecode } = probe();
        const deployData = bytecode + ethers.AbiCoder.defaultAbiCoder().encode(["uint256"], [1n]).slice(2);
        const call = await node.post({ jsonrpc: "2.0", id: 1, method: "eth_call", params: [{ data: deployData }] });
        assert.deepEqual(call.json.error, { code: -32602, message: "invalid params: missing 'to'" });
        const estimate = await node.rpc("eth_estimateGas", [{ from: node.address, data: deployData }]);
        assert.ok(BigInt(estimate) > 53_000n);
    });
});
