// The transport limits as a client meets them: batch size, body size,
// connection count and subscriptions per WebSocket.

import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, test } from "node:test";

import { settle, sleep, startNode, waitFor } from "./harness.mjs";
import { WsClient } from "./wsclient.mjs";

const MAX_BATCH = 50;
const MAX_BODY = 2 * 1024 * 1024;
const MAX_CONNECTIONS = 400;
const MAX_SUBSCRIPTIONS = 64;

let node;

before(async () => {
    node = await startNode();
});

after(() => settle(() => node?.stop()));

const nodeOnly = (t) => {
    if (node.kind !== "tessaril") {
        t.skip("limits of this node");
        return true;
    }
    return false;
};

/// A call padded with blanks to exactly `size` bytes.
function paddedCall(size) {
    const call = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "eth_chainId", params: [] });
    assert.ok(size >= call.length);
    return call.slice(0, -1) + " ".repeat(size - call.length) + "}";
}

describe("batches", () => {
    const CASES = [
        { name: "one call", calls: 1, answered: true },
        { name: "exactly the limit", calls: MAX_BATCH, answered: true },
        { name: "one above the limit", calls: MAX_BATCH + 1, answered: false },
        { name: "far above the limit", calls: 1000, answered: false },
    ];
    test("a batch up to the limit is answered call by call, a bigger one refused whole", async (t) => {
        if (nodeOnly(t)) return;
        for (const c of CASES) {
            const batch = Array.from({ length: c.calls }, (_, i) => ({
                jsonrpc: "2.0",
                id: i + 1,
                method: i % 2 ? "eth_blockNumber" : "eth_chainId",
                params: [],
            }));
            const res = await node.post(batch);
            assert.equal(res.status, 200, c.name);
            if (c.answered) {
                assert.ok(Array.isArray(res.json), c.name);
                assert.deepEqual(
                    res.json.map((r) => r.id).sort((a, b) => a - b),
                    batch.map((b) => b.id),
                    c.name,
                );
                for (const r of res.json) assert.ok(typeof r.result === "string", `${c.name}: ${JSON.stringify(r)}`);
            } else {
                assert.ok(!Array.isArray(res.json), `${c.name}: refused as a whole`);
                assert.equal(res.json.error?.code, -32600, c.name);
                assert.equal(res.json.id, null, c.name);
            }
        }
    });

    test("a batch over WebSocket obeys the same limit", async (t) => {
        if (nodeOnly(t)) return;
        const ws = await WsClient.open(node.wsUrl);
        try {
            for (const calls of [MAX_BATCH, MAX_BATCH + 1]) {
                const answer = new Promise((resolve) => ws.socket.once("message", (d) => resolve(JSON.parse(String(d)))));
                ws.sendRaw(JSON.stringify(Array.from({ length: calls }, (_, i) => ({ jsonrpc: "2.0", id: 1000 + i, method: "eth_chainId" }))));
                const msg = await answer;
                if (calls <= MAX_BATCH) assert.equal(msg.length, calls);
                else assert.equal(msg.error?.code, -32600);
            }
        } finally {
            await ws.close();
        }
    });
});

describe("request size", () => {
    test("a body of exactly 2 MiB is answered, one byte more is refused", async (t) => {
        if (nodeOnly(t)) return;
        const ok = await node.post(paddedCall(MAX_BODY));
        assert.equal(ok.status, 200);
        assert.equal(typeof ok.json.result, "string");

        const refused = await node.post(paddedCall(MAX_BODY + 1)).catch((err) => ({ status: `connection error: ${err.code}` }));
        assert.equal(refused.status, 413);
        // the node is unharmed
        assert.equal(await node.rpc("eth_chainId"), `0x${node.chainId.toString(16)}`);
    });

    test("a WebSocket message above 2 MiB closes the connection with 1009", async (t) => {
        if (nodeOnly(t)) return;
        const ws = await WsClient.open(node.wsUrl);
        const answer = await ws.request("eth_chainId");
        assert.equal(answer.result, `0x${node.chainId.toString(16)}`);
        ws.sendRaw(paddedCall(MAX_BODY));
        await sleep(100);
        ws.sendRaw(paddedCall(MAX_BODY + 1));
        const closed = await ws.closed;
        assert.equal(closed.code, 1009);
    });
});

/// Opens a raw TCP connection, sends one keep-alive request and resolves with
/// the response's status line once the head has arrived (the socket stays open).
function connectAndAsk(port) {
    return new Promise((resolve) => {
        const socket = net.connect(port, "127.0.0.1");
        let head = "";
        const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "eth_chainId", params: [] });
        socket.on("connect", () =>
            socket.write(
                `POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n${body}`,
            ),
        );
        socket.on("data", (chunk) => {
            head += chunk.toString("latin1");
            if (head.includes("\r\n\r\n")) resolve({ socket, status: Number(head.split(" ")[1]), text: head });
        });
        socket.on("error", (err) => resolve({ socket, status: `error ${err.code}`, text: "" }));
        socket.on("close", () => resolve({ socket, status: head ? Number(head.split(" ")[1]) : "closed", text: head }));
    });
}

describe("connections", () => {
    test("400 connections are served together, the 401st is refused", async (t) => {
        if (nodeOnly(t)) return;
        const port = Number(new URL(node.url).port);
        const open = [];
        try {
            for (let i = 0; i < MAX_CONNECTIONS; i += 50) {
                const wave = await Promise.all(Array.from({ length: 50 }, () => connectAndAsk(port)));
                open.push(...wave);
            }
            const statuses = open.map((c) => c.status);
            assert.deepEqual(
                statuses.filter((s) => s !== 200),
                [],
                "all 400 are answered",
            );
            const extra = await connectAndAsk(port);
            open.push(extra);
            assert.equal(extra.status, 503, "the 401st is refused");
            assert.match(extra.text + (await readRest(extra.socket)), /too many connections/);

            // closing one frees its place
            open[0].socket.destroy();
            const next = await waitFor(
                async () => {
                    const c = await connectAndAsk(port);
                    open.push(c);
                    return c.status === 200 ? c : undefined;
                },
                { timeoutMs: 10_000, what: "a freed connection place" },
            );
            assert.equal(next.status, 200);
        } finally {
            for (const c of open) c.socket.destroy();
        }
        // every place comes back once the clients are gone
        await waitFor(async () => (await node.post({ jsonrpc: "2.0", id: 1, method: "eth_chainId" })).status === 200, {
            timeoutMs: 10_000,
            what: "the node to serve again",
        });
    });
});

function readRest(socket) {
    return new Promise((resolve) => {
        let text = "";
        socket.on("data", (c) => (text += c.toString("latin1")));
        socket.on("close", () => resolve(text));
        setTimeout(() => resolve(text), 1000).unref();
    });
}

describe("subscriptions", () => {
    test("64 subscriptions on one WebSocket, the 65th refused until one ends", async (t) => {
        if (nodeOnly(t)) return;
        const ws = await WsClient.open(node.wsUrl);
        const other = await WsClient.open(node.wsUrl);
        try {
            const ids = [];
            for (let i = 0; i < MAX_SUBSCRIPTIONS; i++) {
                const kind = ["newHeads", "logs", "newPendingTransactions"][i % 3];
                ids.push(await ws.call("eth_subscribe", [kind]));
            }
            for (const id of ids) assert.match(id, /^0x[0-9a-f]+$/, "ids are quantity strings");
            assert.equal(new Set(ids).size, MAX_SUBSCRIPTIONS);

            const refused = await ws.request("eth_subscribe", ["newHeads"]);
            assert.equal(refused.error?.code, -32021, JSON.stringify(refused));

            // the limit is per connection
            const elsewhere = await other.call("eth_subscribe", ["newHeads"]);
            assert.match(elsewhere, /^0x[0-9a-f]+$/);
            assert.equal(await other.call("eth_unsubscribe", [ids[0]]), false, "another connection's id");

            assert.equal(await ws.call("eth_unsubscribe", [ids[0]]), true);
            assert.equal(await ws.call("eth_unsubscribe", [ids[0]]), false);
            const again = await ws.call("eth_subscribe", ["newHeads"]);
            assert.match(again, /^0x[0-9a-f]+$/);
            const full = await ws.request("eth_subscribe", ["logs", {}]);
            assert.equal(full.error?.code, -32021);
        } finally {
            await ws.close();
            await other.close();
        }
    });

    test("eth_subscribe over plain HTTP is refused", async (t) => {
        if (nodeOnly(t)) return;
        const res = await node.post({ jsonrpc: "2.0", id: 1, method: "eth_subscribe", params: ["newHeads"] });
        assert.ok(res.json.error, JSON.stringify(res.json));
        assert.equal(res.json.result, undefined);
    });
});
