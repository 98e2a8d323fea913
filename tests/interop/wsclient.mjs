// A bare JSON-RPC WebSocket client (the ws package), for what the wallet
// libraries hide: subscription ids, limits, a client that stops reading.
//
//   const c = await WsClient.open(node.wsUrl);
//   const id = await c.call("eth_subscribe", ["newHeads"]);
//   c.on(id, (result) => ...);       // notifications of that subscription
//   c.pause(); ... c.resume();       // stop and restart reading the socket
//   await c.close();

import WebSocket from "ws";

export class WsClient {
    constructor(socket) {
        this.socket = socket;
        this.nextId = 1;
        this.pending = new Map();
        this.listeners = new Map();
        this.early = new Map();
        this.notifications = 0;
        this.closed = new Promise((resolve) => socket.on("close", (code, reason) => resolve({ code, reason: String(reason) })));
        socket.on("message", (data) => this.#receive(data));
        socket.on("error", () => {}); // surfaced through `closed` and the pending calls
        this.closed.then((how) => {
            for (const { reject } of this.pending.values()) reject(new Error(`socket closed (${how.code})`));
            this.pending.clear();
        });
    }

    static open(url, options = {}) {
        return new Promise((resolve, reject) => {
            const socket = new WebSocket(url, { perMessageDeflate: false, maxPayload: 64 * 1024 * 1024, ...options });
            socket.once("open", () => resolve(new WsClient(socket)));
            socket.once("error", reject);
            socket.once("unexpected-response", (_req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
        });
    }

    #receive(data) {
        const msg = JSON.parse(data.toString("utf8"));
        if (msg.method === "eth_subscription") {
            this.notifications++;
            const fn = this.listeners.get(msg.params.subscription);
            if (fn) fn(msg.params.result, msg);
            else {
                // may come in the same read as the subscription's answer,
                // before the caller could attach its listener
                const early = this.early.get(msg.params.subscription) ?? [];
                early.push(msg);
                this.early.set(msg.params.subscription, early);
            }
            return;
        }
        const waiter = this.pending.get(msg.id);
        if (!waiter) return;
        this.pending.delete(msg.id);
        waiter.resolve(msg);
    }

    /// Sends one call; resolves with the whole response object.
    request(method, params = []) {
        const id = this.nextId++;
        return new Promise((resolve, reject) => {
            this.pending.set(id, { resolve, reject });
            this.socket.send(JSON.stringify({ jsonrpc: "2.0", id, method, params }));
        });
    }

    /// Sends one call; resolves with its result or rejects with its error object as `.rpc`.
    async call(method, params = []) {
        const res = await this.request(method, params);
        if (res.error) {
            const e = new Error(`${method}: ${res.error.code} ${res.error.message}`);
            e.rpc = res.error;
            throw e;
        }
        return res.result;
    }

    /// Sends a raw text frame (sizes and malformed bodies).
    sendRaw(text) {
        this.socket.send(text);
    }

    on(subscription, fn) {
        this.listeners.set(subscription, fn);
        for (const msg of this.early.get(subscription) ?? []) fn(msg.params.result, msg);
        this.early.delete(subscription);
    }

    /// Stops reading the socket: the kernel buffers fill and the server's
    /// sends to this connection wait.
    pause() {
        this.socket.pause();
    }

    resume() {
        this.socket.resume();
    }

    async close() {
        if (this.socket.readyState === WebSocket.OPEN || this.socket.readyState === WebSocket.CONNECTING) this.socket.terminate();
        await this.closed;
    }
}
