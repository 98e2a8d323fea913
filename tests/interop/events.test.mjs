// Event delivery to real clients over 20 blocks: contract events through
// polling filters (HTTP) and through eth_subscribe (WebSocket), new heads and
// pending transactions; every event must arrive exactly once.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { ethers } from "ethers";
import { createPublicClient, http } from "viem";

import { ethersClients, POLL_MS, viemClients } from "./clients.mjs";
import { deployProbe, probe } from "./contracts.mjs";
import { settle, sleep, startNode, waitFor } from "./harness.mjs";

const BLOCKS = 20;

let node;
let e;
let v;
let contract;
const unwatch = [];

before(async () => {
    node = await startNode();
    e = ethersClients(node);
    v = viemClients(node);
    contract = await deployProbe(e.wallet, 1n);
});

after(() =>
    settle(
        () => unwatch.forEach((u) => u()),
        () => v?.destroy(),
        () => e?.destroy(),
        () => node?.stop(),
    ),
);

/// Counts of each value seen by one listener.
class Seen {
    constructor(name) {
        this.name = name;
        this.counts = new Map();
        this.order = [];
    }
    add(value) {
        const key = typeof value === "bigint" ? value.toString() : String(value).toLowerCase();
        this.counts.set(key, (this.counts.get(key) ?? 0) + 1);
        this.order.push(key);
    }
    /// Forgets the values that `pred` picks (events from before the window).
    drop(pred) {
        this.order = this.order.filter((k) => !pred(k));
        for (const k of [...this.counts.keys()]) if (pred(k)) this.counts.delete(k);
    }
    has(value) {
        return this.counts.has(typeof value === "bigint" ? value.toString() : String(value).toLowerCase());
    }
    /// Fails unless the values seen are exactly `expected`, each once.
    assertExactlyOnce(expected) {
        const dup = [...this.counts].filter(([, n]) => n > 1).map(([k, n]) => `${k} x${n}`);
        assert.deepEqual(dup, [], `${this.name}: delivered more than once`);
        const want = expected.map((x) => (typeof x === "bigint" ? x.toString() : String(x).toLowerCase()));
        const missing = want.filter((k) => !this.counts.has(k));
        const extra = [...this.counts.keys()].filter((k) => !want.includes(k));
        assert.deepEqual({ missing, extra }, { missing: [], extra: [] }, `${this.name}: ${want.length} expected`);
    }
}

test(`contract events, new heads and pending transactions arrive exactly once over ${BLOCKS} blocks`, async (t) => {
    const { abi } = probe();
    const address = await contract.getAddress();
    const wsProvider = e.ws();
    const wsContract = new ethers.Contract(address, abi, wsProvider);

    const seen = {
        ethersHttpLogs: new Seen("ethers contract.on over HTTP (eth_newFilter)"),
        ethersWsLogs: new Seen("ethers contract.on over WebSocket (eth_subscribe logs)"),
        ethersHeads: new Seen("ethers 'block' over WebSocket (newHeads)"),
        ethersPending: new Seen("ethers 'pending' over WebSocket (newPendingTransactions)"),
        viemHttpLogs: new Seen("viem watchContractEvent over HTTP"),
        viemWsLogs: new Seen("viem watchContractEvent over WebSocket"),
        viemHeads: new Seen("viem watchBlocks over WebSocket"),
        viemPending: new Seen("viem watchPendingTransactions over WebSocket"),
    };
    const errors = [];

    await contract.on("Pinged", (seq) => seen.ethersHttpLogs.add(seq));
    await wsContract.on("Pinged", (seq) => seen.ethersWsLogs.add(seq));
    await wsProvider.on("block", (n) => seen.ethersHeads.add(BigInt(n)));
    await wsProvider.on("pending", (h) => seen.ethersPending.add(h));

    const viemHttp = createPublicClient({ chain: v.chain, transport: http(node.url), pollingInterval: POLL_MS });
    const viemWs = v.ws();
    const onError = (name) => (err) => errors.push(`${name}: ${err?.shortMessage ?? err?.message ?? err}`);
    unwatch.push(
        viemHttp.watchContractEvent({
            address,
            abi,
            eventName: "Pinged",
            onLogs: (logs) => logs.forEach((l) => seen.viemHttpLogs.add(l.args.seq)),
            onError: onError("viem http logs"),
        }),
        viemWs.watchContractEvent({
            address,
            abi,
            eventName: "Pinged",
            onLogs: (logs) => logs.forEach((l) => seen.viemWsLogs.add(l.args.seq)),
            onError: onError("viem ws logs"),
        }),
        viemWs.watchBlocks({
            onBlock: (b) => seen.viemHeads.add(b.number),
            onError: onError("viem ws heads"),
        }),
        viemWs.watchPendingTransactions({
            onTransactions: (hashes) => hashes.forEach((h) => seen.viemPending.add(h)),
            onError: onError("viem ws pending"),
        }),
    );
    // let every subscription and filter be installed before the first transaction
    await sleep(3000);
    assert.deepEqual(errors, []);

    const start = await e.provider.getBlockNumber();
    const sentSeqs = [];
    const sentHashes = []; // pings: they wait in the pool past a watcher tick
    const fillers = []; // transfers mined at once, often before a tick sees them
    let seq = 0n;
    // ethers caches identical reads for a moment, so the nonce is counted here
    let nonce = await e.provider.getTransactionCount(e.wallet.address, "pending");
    const gas = { gasLimit: 60_000n };
    // Keep the pool busy so blocks keep coming. Each round signs one to four
    // pings one nonce ahead, so they wait in the pool across a watcher tick
    // (the node looks at the pool every 250 ms and mines at once), then fills
    // the gap with a plain transfer; some blocks hold several events.
    while ((await e.provider.getBlockNumber()) < start + BLOCKS) {
        const gap = nonce++;
        const burst = 1 + (Number(seq) % 4);
        for (let i = 0; i < burst; i++) {
            seq += 1n;
            const tx = await contract.ping(seq, { ...gas, nonce: nonce++ });
            sentSeqs.push(seq);
            sentHashes.push(tx.hash);
        }
        await sleep(700);
        const filler = await e.wallet.sendTransaction({ to: e.wallet.address, value: 1n, nonce: gap, gasLimit: 21_000n });
        fillers.push(filler.hash);
        await sleep(800);
    }
    // every ping mined, then give the pollers a few rounds to catch up
    const receipts = [];
    for (const h of [...sentHashes, ...fillers]) receipts.push(await e.provider.waitForTransaction(h, 1, 60_000));
    for (const r of receipts) assert.equal(r.status, 1);
    const end = await e.provider.getBlockNumber();
    const heads = [];
    for (let n = BigInt(start) + 1n; n <= BigInt(end); n++) heads.push(n);

    const all = () =>
        sentSeqs.every(
            (s) =>
                seen.ethersHttpLogs.has(s) &&
                seen.ethersWsLogs.has(s) &&
                seen.viemHttpLogs.has(s) &&
                seen.viemWsLogs.has(s),
        ) &&
        heads.every((h) => seen.ethersHeads.has(h) && seen.viemHeads.has(h)) &&
        [...sentHashes, ...fillers].every((h) => seen.ethersPending.has(h) && seen.viemPending.has(h));
    await waitFor(all, { timeoutMs: 20_000, what: "every listener to catch up" }).catch(() => {});
    await sleep(3 * POLL_MS); // a late duplicate would show up now

    assert.deepEqual(errors, []);
    for (const s of [seen.ethersHttpLogs, seen.ethersWsLogs, seen.viemHttpLogs, seen.viemWsLogs])
        s.assertExactlyOnce(sentSeqs);
    for (const s of [seen.ethersHeads, seen.viemHeads]) {
        s.drop((k) => BigInt(k) <= BigInt(start) || BigInt(k) > BigInt(end)); // anvil mines empty blocks too
        s.assertExactlyOnce(heads);
        assert.deepEqual(
            s.order,
            heads.map(String),
            `${s.name}: in block order`,
        );
    }
    // every admitted transaction, also one mined before the watcher's next
    // look at the pool, is announced exactly once
    // A block mined just before the subscriptions can still be announced
    // after them, as its head is (the watcher looks every 250 ms); its
    // transactions come with it. Only those are forgiven.
    const sent = new Set([...sentHashes, ...fillers].map((h) => h.toLowerCase()));
    const earlier = new Set();
    for (const s of [seen.ethersPending, seen.viemPending])
        for (const k of s.counts.keys())
            if (!sent.has(k) && ((await e.provider.getTransaction(k))?.blockNumber ?? Infinity) <= start) earlier.add(k);
    for (const s of [seen.ethersPending, seen.viemPending]) {
        s.drop((k) => earlier.has(k));
        s.assertExactlyOnce([...sentHashes, ...fillers]);
    }
    assert.ok(end - start >= BLOCKS);
});
