// ethers 6 and viem 2, unchanged, sending transfers to a development node and
// reading fees the way wallets do before they sign.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { ethers } from "ethers";
import { parseEther, parseGwei } from "viem";

import { ethersClients, nextBaseFee, viemClients } from "./clients.mjs";
import { receiptOf, settle, startNode } from "./harness.mjs";

const ONE_GWEI = 1_000_000_000n;
const EMPTY_BLOOM = `0x${"00".repeat(256)}`;

let node;
let e;
let v;

before(async () => {
    node = await startNode();
    e = ethersClients(node);
    v = viemClients(node);
});

after(() =>
    settle(
        () => e?.destroy(),
        () => node?.stop(),
    ),
);

/// The head block and the fee the node should quote on top of it, read so
/// that no block lands between the two reads.
async function stableHead(read) {
    for (;;) {
        const before = await e.provider.getBlock("latest");
        const value = await read();
        const after = await e.provider.getBlock("latest");
        if (before.hash === after.hash) return { block: after, value };
    }
}

describe("ethers 6", () => {
    test("a legacy transfer is mined with a receipt that ethers accepts", async () => {
        const to = ethers.Wallet.createRandom().address;
        const { gasPrice } = await e.provider.getFeeData();
        const tx = await e.wallet.sendTransaction({ to, value: 12345n, type: 0, gasPrice });
        const receipt = await tx.wait(1, 60_000);
        assert.equal(receipt.status, 1);
        assert.equal(receipt.type, 0);
        assert.equal(receipt.gasUsed, 21000n);
        assert.equal(receipt.gasPrice, gasPrice, "a legacy receipt's effectiveGasPrice is its gas price");
        assert.equal(receipt.from, ethers.getAddress(node.address));
        assert.equal(receipt.to, to);
        assert.equal(receipt.logsBloom, EMPTY_BLOOM);
        assert.equal(await e.provider.getBalance(to), 12345n);

        const mined = await e.provider.getTransaction(tx.hash);
        assert.equal(mined.type, 0);
        assert.equal(mined.blockHash, receipt.blockHash);
        assert.equal(mined.chainId, BigInt(node.chainId));
        assert.equal(mined.from, receipt.from);
        // ethers recomputes the hash from the fields and signature it read
        assert.equal(ethers.Transaction.from(mined).hash, tx.hash);
    });

    test("an EIP-1559 transfer pays min(max fee, base fee + tip)", async () => {
        const to = ethers.Wallet.createRandom().address;
        const fee = await e.provider.getFeeData();
        const tx = await e.wallet.sendTransaction({
            to,
            value: parseEther("0.5"),
            type: 2,
            maxFeePerGas: fee.maxFeePerGas,
            maxPriorityFeePerGas: fee.maxPriorityFeePerGas,
        });
        const receipt = await tx.wait(1, 60_000);
        assert.equal(receipt.status, 1);
        assert.equal(receipt.type, 2);
        const block = await e.provider.getBlock(receipt.blockNumber);
        const expected = [fee.maxFeePerGas, block.baseFeePerGas + fee.maxPriorityFeePerGas].reduce((a, b) => (a < b ? a : b));
        assert.equal(receipt.gasPrice, expected);
        assert.equal(await e.provider.getBalance(to), parseEther("0.5"));
        assert.ok(block.transactions.includes(tx.hash));

        const mined = await e.provider.getTransaction(tx.hash);
        assert.equal(mined.maxFeePerGas, fee.maxFeePerGas);
        assert.equal(mined.maxPriorityFeePerGas, fee.maxPriorityFeePerGas);
        assert.equal(ethers.Transaction.from(mined).hash, tx.hash);
    });

    test("getFeeData quotes the next base fee plus one gwei", async () => {
        const { block, value: fee } = await stableHead(() => e.provider.getFeeData());
        assert.equal(fee.maxPriorityFeePerGas, ONE_GWEI);
        if (node.kind === "tessaril") {
            assert.equal(fee.gasPrice, nextBaseFee(block.baseFeePerGas, block.gasUsed) + ONE_GWEI);
        }
        // ethers' own rule: twice the head's base fee plus the tip
        assert.equal(fee.maxFeePerGas, block.baseFeePerGas * 2n + ONE_GWEI);
    });

    test("a second send of the same signed transaction is refused", async () => {
        // signed one nonce ahead, so it waits in the pool while it is sent again
        const signer = new ethers.Wallet(node.privateKey, e.provider);
        const nonce = await e.provider.getTransactionCount(signer.address, "pending");
        const fee = await e.provider.getFeeData();
        const sign = (n) =>
            signer.signTransaction({
                to: ethers.Wallet.createRandom().address,
                value: 1n,
                nonce: n,
                gasLimit: 21000n,
                chainId: node.chainId,
                maxFeePerGas: fee.maxFeePerGas,
                maxPriorityFeePerGas: fee.maxPriorityFeePerGas,
            });
        const ahead = await sign(nonce + 1);
        const hash = await e.provider.send("eth_sendRawTransaction", [ahead]);
        assert.equal(hash, ethers.keccak256(ahead));
        const again = await node.post({ jsonrpc: "2.0", id: 1, method: "eth_sendRawTransaction", params: [ahead] });
        assert.ok(again.json.error, "the second send is refused");
        if (node.kind === "tessaril")
            assert.deepEqual(again.json.error, {
                code: -32602,
                message: "invalid params: rejected: transaction already known",
            });
        // the gap filled, both are mined
        const gap = await e.provider.send("eth_sendRawTransaction", [await sign(nonce)]);
        assert.equal((await receiptOf(e.provider, gap)).status, 1);
        assert.equal((await receiptOf(e.provider, hash)).status, 1);
    });
});

describe("viem 2", () => {
    test("legacy and EIP-1559 transfers are mined and their receipts decode", async () => {
        const to = ethers.Wallet.createRandom().address;
        const gasPrice = await v.public.getGasPrice();
        const legacy = await v.wallet.sendTransaction({ to, value: 7n, type: "legacy", gasPrice });
        const r1 = await v.public.waitForTransactionReceipt({ hash: legacy, timeout: 60_000 });
        assert.equal(r1.status, "success");
        assert.equal(r1.type, "legacy");
        assert.equal(r1.effectiveGasPrice, gasPrice);
        assert.equal(r1.gasUsed, 21000n);
        assert.equal(r1.from, v.account.address.toLowerCase());

        const fees = await v.public.estimateFeesPerGas();
        const dynamic = await v.wallet.sendTransaction({
            to,
            value: 8n,
            maxFeePerGas: fees.maxFeePerGas,
            maxPriorityFeePerGas: fees.maxPriorityFeePerGas,
        });
        const r2 = await v.public.waitForTransactionReceipt({ hash: dynamic, timeout: 60_000 });
        assert.equal(r2.status, "success");
        assert.equal(r2.type, "eip1559");
        const block = await v.public.getBlock({ blockHash: r2.blockHash });
        const cap = block.baseFeePerGas + fees.maxPriorityFeePerGas;
        assert.equal(r2.effectiveGasPrice, cap < fees.maxFeePerGas ? cap : fees.maxFeePerGas);
        assert.equal(await v.public.getBalance({ address: to }), 15n);

        const tx = await v.public.getTransaction({ hash: dynamic });
        assert.equal(tx.type, "eip1559");
        assert.equal(tx.blockHash, r2.blockHash);
        assert.equal(tx.chainId, node.chainId);
    });

    test("estimateFeesPerGas and the gas estimate of a transfer", async () => {
        const fees = await v.public.estimateFeesPerGas();
        assert.equal(fees.maxPriorityFeePerGas, ONE_GWEI);
        const block = await v.public.getBlock();
        assert.ok(fees.maxFeePerGas >= block.baseFeePerGas + ONE_GWEI, "max fee covers the head's base fee and the tip");
        const legacy = await v.public.estimateFeesPerGas({ type: "legacy" });
        assert.ok(legacy.gasPrice > 0n);

        const gas = await v.public.estimateGas({
            account: v.account,
            to: ethers.Wallet.createRandom().address,
            value: parseGwei("1"),
        });
        assert.equal(gas, 21000n);
    });

    test("block and transaction reads agree with ethers", async () => {
        const n = await v.public.getBlockNumber();
        const vb = await v.public.getBlock({ blockNumber: n, includeTransactions: true });
        const eb = await e.provider.getBlock(Number(n), true);
        assert.equal(vb.hash, eb.hash);
        assert.equal(vb.parentHash, eb.parentHash);
        assert.equal(vb.transactions.length, eb.transactions.length);
        assert.equal(vb.nonce.length, 18, "the block nonce has 16 digits");
        const genesis = await v.public.getBlock({ blockTag: "earliest" });
        assert.equal(genesis.number, 0n);
        assert.equal(await v.public.getChainId(), node.chainId);
        assert.equal(await e.provider.send("net_version", []), String(node.chainId));
    });
});
