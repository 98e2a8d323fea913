// A WebSocket client that stops reading must not cost the node unbounded
// memory or hold up anyone else: once its subscriptions fall more than 4096
// events behind they end and its connection is closed with a reason, while
// the node's memory stays bounded and another client keeps receiving every
// event.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { ethers } from "ethers";

import { ethersClients } from "./clients.mjs";
import { deployProbe } from "./contracts.mjs";
import { rssBytes, settle, sleep, startNode, waitFor } from "./harness.mjs";
import { WsClient } from "./wsclient.mjs";

const LAG_LIMIT = 4096;
const SENDERS = 80;
const PER_SENDER = 58; // below the pool's 64 per sender, so all may wait at once
// Each sender's nonces 1.. are sent first and wait in the pool (nonce 0 is
// missing), so the node's pool look announces every one of them: 80 x 57 =
// 4560 pending-transaction events, past the lag limit. Nonce 0 follows last.
const LOG_SUBSCRIPTIONS = 32;
const SPAM_ROUNDS = 3;
const SPAM_TXS_PER_ROUND = 7;
const SPAM_LOGS = 400; // per transaction, 1 KiB of data each: ~7 MB of notifications per subscription and round, 650 MB in all
const SPAM_BYTES = 1024;
/// Growth of the node's resident memory that the test tolerates. The same
/// traffic with a reader that keeps up grows it by 80-110 MiB (blocks, pool,
/// database buffers), 200 MiB at worst under a loaded machine; a server that
/// queued everything for the stalled client would need 650 MiB more.
const RSS_BUDGET = 320 * 1024 * 1024;
const GWEI = 1_000_000_000n;

let node;
let e;
let fast;
let slow;

before(async () => {
    node = await startNode();
    e = ethersClients(node);
});

after(() =>
    settle(
        () => fast?.close(),
        () => slow?.close(),
        () => e?.destroy(),
        () => node?.stop(),
    ),
);

/// Sends signed transactions in batches of 50 with a pause between batches,
/// so that a client that reads keeps up with the node's event channel.
async function sendPaced(raws, pauseMs) {
    const hashes = [];
    for (let i = 0; i < raws.length; i += 50) {
        const batch = raws.slice(i, i + 50).map((raw, j) => ({ jsonrpc: "2.0", id: i + j, method: "eth_sendRawTransaction", params: [raw] }));
        const res = await node.post(batch);
        assert.ok(Array.isArray(res.json), `batch refused: ${res.text.slice(0, 300)}`);
        for (const r of res.json) {
            assert.ok(r.result, `refused: ${JSON.stringify(r.error)}`);
            hashes.push(r.result);
        }
        await sleep(pauseMs);
    }
    return hashes;
}

test("a stalled WebSocket reader loses its subscriptions and is told, not the node's memory", async (t) => {
    if (node.kind !== "tessaril") return t.skip("the node's own limits");
    const probe = await deployProbe(e.wallet, 0n);
    const probeAddress = await probe.getAddress();

    // funded senders for the flood, and their transfers signed up front
    const senders = Array.from({ length: SENDERS }, (_, i) => new ethers.Wallet(ethers.keccak256(ethers.toUtf8Bytes(`sender ${i}`))));
    await (await probe.fund(senders.map((s) => s.address), { value: ethers.parseEther("1") * BigInt(SENDERS) })).wait();
    const flood = [];
    const sign = (s, n) =>
        s.signTransaction({
            to: probeAddress,
            value: 0n,
            nonce: n,
            gasLimit: 21_000n + 2_000n,
            chainId: node.chainId,
            maxFeePerGas: 50n * GWEI,
            maxPriorityFeePerGas: GWEI,
            type: 2,
        });
    for (let n = 1; n < PER_SENDER; n++) for (const s of senders) flood.push(await sign(s, n));
    const gapFillers = [];
    for (const s of senders) gapFillers.push(await sign(s, 0));

    // the reader that keeps up
    fast = await WsClient.open(node.wsUrl);
    const heads = [];
    const pending = new Map();
    fast.on(await fast.call("eth_subscribe", ["newHeads"]), (h) => heads.push(BigInt(h.number)));
    fast.on(await fast.call("eth_subscribe", ["newPendingTransactions"]), (h) => pending.set(h, (pending.get(h) ?? 0) + 1));

    // the reader that stops: many log subscriptions make its backlog big
    slow = await WsClient.open(node.wsUrl);
    const slowIds = [];
    for (let i = 0; i < LOG_SUBSCRIPTIONS; i++) slowIds.push(await slow.call("eth_subscribe", ["logs", { address: probeAddress }]));
    slowIds.push(await slow.call("eth_subscribe", ["newHeads"]));
    slowIds.push(await slow.call("eth_subscribe", ["newPendingTransactions"]));
    slow.pause();

    const pid = node.pid;
    const baseline = rssBytes(pid);
    let peak = baseline;
    const sampler = setInterval(() => {
        try {
            peak = Math.max(peak, rssBytes(pid));
        } catch {
            // the node ended; the harness reports it
        }
    }, 250);

    try {
        // big log notifications fill the stalled connection's buffers
        const firstHead = await e.provider.getBlockNumber();
        let nonce = await e.provider.getTransactionCount(e.wallet.address, "pending");
        const spamGas = ((await probe.spam.estimateGas(SPAM_LOGS, SPAM_BYTES)) * 11n) / 10n;
        for (let b = 0; b < SPAM_ROUNDS; b++) {
            const sent = [];
            for (let i = 0; i < SPAM_TXS_PER_ROUND; i++)
                sent.push(await probe.spam(SPAM_LOGS, SPAM_BYTES, { gasLimit: spamGas, nonce: nonce++ }));
            for (const tx of sent) assert.equal((await tx.wait(1, 60_000)).status, 1);
        }
        // then more events than a subscription may fall behind
        const floodHashes = await sendPaced(flood, 120);
        await sleep(1000); // a pool look or more sees the last of them
        await sendPaced(gapFillers, 0);
        await waitFor(async () => (await node.rpc("txpool_status")).pending === "0x0", {
            timeoutMs: 120_000,
            what: "the flood to be mined",
        });
        const lastHead = await e.provider.getBlockNumber();

        // the reader that kept up saw every head and every pooled transaction once
        await waitFor(() => heads.at(-1) >= BigInt(lastHead) && floodHashes.every((h) => pending.has(h)), {
            timeoutMs: 15_000,
            what: "the fast reader to catch up",
        }).catch(() => {});
        const want = [];
        for (let n = BigInt(firstHead) + 1n; n <= BigInt(lastHead); n++) want.push(n);
        assert.deepEqual(
            heads.filter((h) => h > BigInt(firstHead)),
            want,
            "every new head, in order, once",
        );
        assert.deepEqual(
            floodHashes.filter((h) => pending.get(h) !== 1),
            [],
            "every pooled transaction announced exactly once",
        );
        assert.ok(floodHashes.length > LAG_LIMIT);

        const growth = peak - baseline;
        t.diagnostic(`node RSS: ${(baseline / 2 ** 20).toFixed(1)} MiB before, peak ${(peak / 2 ** 20).toFixed(1)} MiB`);
        assert.ok(growth < RSS_BUDGET, `RSS grew by ${(growth / 2 ** 20).toFixed(1)} MiB`);

        // the stalled reader reads again: it gets part of what was buffered,
        // then the server closes its connection, so its library would
        // reconnect instead of waiting for ever: with 1008 "subscription
        // lagged" once its forwarders find themselves behind, or, had it
        // stalled past the ping time-out, cut off without a close frame
        const before = slow.notifications;
        slow.resume();
        const how = await Promise.race([slow.closed, sleep(60_000).then(() => null)]);
        assert.ok(how, "the stalled reader's connection is closed");
        t.diagnostic(`stalled reader: ${before} notifications before it stopped, ${slow.notifications} in all; closed with ${how.code} ${how.reason}`);
        if (how.code !== 1006) assert.deepEqual(how, { code: 1008, reason: "subscription lagged" });

        // the reader that kept up goes on
        const tx = await probe.spam(1, 1, { nonce: nonce++ });
        await tx.wait(1, 60_000);
        await waitFor(() => heads.at(-1) > BigInt(lastHead), { timeoutMs: 15_000, what: "the fast reader's next head" });
    } finally {
        clearInterval(sampler);
    }
});
