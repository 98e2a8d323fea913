// Starts a fresh development node for one test file and stops it at the end.
//
//   import { startNode } from "./harness.mjs";
//   const node = await startNode();          // scripts/devnet on a free port, own data dir
//   ... node.url, node.wsUrl, node.privateKey, node.address, node.chainId ...
//   await node.stop();                       // SIGINT, then throws if the node exited non-zero
//
// The binary comes from TESSARIL_BIN (ctest passes the built target). With
// INTEROP_TARGET=anvil the same tests run against anvil instead, which shows
// whether a failure lies in the test or in the node; node-specific tests skip
// themselves there (node.kind === "anvil").

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, "..", "..");

/// The chain id and first account anvil starts with by default.
const ANVIL_KEY = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
const ANVIL_ADDRESS = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";

const READY_TIMEOUT_MS = 90_000;
const STOP_TIMEOUT_MS = 20_000;

/// Path of a binary that an npm package of node_modules ships.
export function toolBinary(tool) {
    const platform = `${process.platform === "linux" ? "linux" : process.platform}-${process.arch === "x64" ? "amd64" : process.arch}`;
    const direct = path.join(HERE, "node_modules", "@foundry-rs", `${tool}-${platform}`, "bin", tool);
    if (fs.existsSync(direct)) return direct;
    return path.join(HERE, "node_modules", ".bin", tool);
}

/// A TCP port that was free a moment ago on the loopback interface.
export function freePort() {
    return new Promise((resolve, reject) => {
        const srv = net.createServer();
        srv.unref();
        srv.on("error", reject);
        srv.listen(0, "127.0.0.1", () => {
            const { port } = srv.address();
            srv.close(() => resolve(port));
        });
    });
}

/// One JSON-RPC POST on a connection of its own that is closed afterwards,
/// so the test's own traffic never holds a connection open.
/// Answers { status, headers, text, json } (json undefined when not JSON).
export function post(url, body, { headers = {}, timeoutMs = 30_000 } = {}) {
    const payload = typeof body === "string" || Buffer.isBuffer(body) ? body : JSON.stringify(body);
    const u = new URL(url);
    return new Promise((resolve, reject) => {
        const req = http.request(
            {
                host: u.hostname,
                port: u.port,
                path: u.pathname,
                method: "POST",
                agent: false,
                headers: {
                    "content-type": "application/json",
                    "content-length": Buffer.byteLength(payload),
                    connection: "close",
                    ...headers,
                },
                timeout: timeoutMs,
            },
            (res) => {
                const chunks = [];
                res.on("data", (c) => chunks.push(c));
                res.on("end", () => {
                    const text = Buffer.concat(chunks).toString("utf8");
                    let json;
                    try {
                        json = JSON.parse(text);
                    } catch {
                        json = undefined;
                    }
                    resolve({ status: res.statusCode, headers: res.headers, text, json });
                });
                res.on("error", reject);
            },
        );
        req.on("timeout", () => req.destroy(new Error(`POST ${url} timed out`)));
        req.on("error", reject);
        req.end(payload);
    });
}

let nextId = 1;

/// Calls one method; resolves with the result or rejects with an Error that
/// carries the JSON-RPC error object as `.rpc`.
export async function rpc(url, method, params = []) {
    const res = await post(url, { jsonrpc: "2.0", id: nextId++, method, params });
    if (!res.json) throw new Error(`${method}: HTTP ${res.status}, not JSON: ${res.text.slice(0, 200)}`);
    if (res.json.error) {
        const e = new Error(`${method}: ${res.json.error.code} ${res.json.error.message}`);
        e.rpc = res.json.error;
        throw e;
    }
    return res.json.result;
}

/// The lines scripts/devnet prints before it starts the node.
export function parseBanner(text) {
    const field = (label) => {
        const m = text.match(new RegExp(`^\\s*${label}:\\s*(\\S+)\\s*$`, "m"));
        return m ? m[1] : undefined;
    };
    if (!/^tessaril development chain\s*$/m.test(text)) return undefined;
    const banner = {
        url: field("RPC URL"),
        chainId: field("Chain id"),
        address: field("Account"),
        privateKey: field("Private key"),
        dataDir: field("Data dir"),
    };
    if (Object.values(banner).some((v) => v === undefined)) return undefined;
    return { ...banner, chainId: Number(banner.chainId) };
}

/// The pids of the processes in a process group, with their command names.
function processGroup(pgid) {
    const out = [];
    for (const entry of fs.readdirSync("/proc")) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
            // pid (comm) state ppid pgrp ...; comm may hold blanks, so cut at the last ')'
            const close = stat.lastIndexOf(")");
            const comm = stat.slice(stat.indexOf("(") + 1, close);
            const rest = stat.slice(close + 2).split(" ");
            if (Number(rest[2]) === pgid) out.push({ pid: Number(entry), comm });
        } catch {
            // the process ended while we looked
        }
    }
    return out;
}

/// Resident set size of a process in bytes, from /proc.
export function rssBytes(pid) {
    const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    const m = status.match(/^VmRSS:\s+(\d+)\s+kB/m);
    if (!m) throw new Error(`no VmRSS for pid ${pid}`);
    return Number(m[1]) * 1024;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitReady(url, child, deadline) {
    let last;
    while (Date.now() < deadline) {
        if (child.exitCode !== null || child.signalCode !== null) return `exited early (${child.exitCode ?? child.signalCode})`;
        try {
            const id = await rpc(url, "eth_chainId", []);
            if (typeof id === "string") return undefined;
        } catch (e) {
            last = e.message;
        }
        await sleep(200);
    }
    return `no answer to eth_chainId within ${READY_TIMEOUT_MS} ms (${last})`;
}

function spawnLogged(cmd, args, logPath, env) {
    const log = fs.openSync(logPath, "a");
    const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], detached: true, env });
    let output = "";
    const onData = (chunk) => {
        fs.writeSync(log, chunk);
        if (output.length < 64 * 1024) output += chunk.toString("utf8");
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    running.add(child.pid);
    const exited = new Promise((resolve) =>
        child.on("exit", (code, signal) => {
            running.delete(child.pid);
            resolve({ code, signal });
        }),
    );
    exited.then(() => fs.closeSync(log));
    return { child, exited, output: () => output };
}

function tail(text, lines = 40) {
    return text.split("\n").slice(-lines).join("\n");
}

/// Starts the node this run is about: tessaril through scripts/devnet, or
/// anvil with INTEROP_TARGET=anvil. Tries three ports before giving up.
/// `anvilBlockTime`: seconds between anvil's blocks (0: a block per transaction).
export async function startNode({ target = process.env.INTEROP_TARGET ?? "tessaril", anvilBlockTime = 2 } = {}) {
    const base = fs.mkdtempSync(path.join(os.tmpdir(), "tessaril-interop-"));
    let lastError;
    for (let attempt = 0; attempt < 3; attempt++) {
        const port = await freePort();
        try {
            return target === "anvil" ? await startAnvil(base, port, anvilBlockTime) : await startTessaril(base, port, attempt);
        } catch (e) {
            lastError = e;
            if (!e.retry) break;
        }
    }
    throw lastError;
}

async function startTessaril(base, port, attempt) {
    const bin = process.env.TESSARIL_BIN;
    if (!bin) throw new Error("TESSARIL_BIN is not set: it names the tessaril executable to test");
    const dir = path.join(base, `node-${attempt}`);
    const logPath = path.join(base, `devnet-${attempt}.log`);
    const devnet = path.join(REPO, "scripts", "devnet");
    const proc = spawnLogged(devnet, ["--dir", dir, "--rpc-port", String(port), "--bin", bin], logPath, {
        ...process.env,
    });
    const deadline = Date.now() + READY_TIMEOUT_MS;
    let banner;
    while (Date.now() < deadline && !banner) {
        banner = parseBanner(proc.output());
        if (banner) break;
        if (proc.child.exitCode !== null || proc.child.signalCode !== null) break;
        await sleep(50);
    }
    if (!banner) {
        stopGroup(proc.child.pid, "SIGKILL");
        const e = new Error(`scripts/devnet printed no banner (log ${logPath}):\n${tail(proc.output())}`);
        e.retry = /in use/i.test(proc.output());
        throw e;
    }
    const notReady = await waitReady(banner.url, proc.child, deadline);
    if (notReady) {
        stopGroup(proc.child.pid, "SIGKILL");
        const e = new Error(`node ${notReady} (log ${logPath}):\n${tail(proc.output())}`);
        e.retry = /in use/i.test(proc.output());
        throw e;
    }
    const ws = banner.url.replace(/^http/, "ws");
    return makeHandle({
        kind: "tessaril",
        ...banner,
        wsUrl: ws,
        proc,
        logPath,
        nodePid: () => {
            const member = processGroup(proc.child.pid).find((p) => p.comm.startsWith("tessaril"));
            if (!member) throw new Error("no tessaril process in the devnet's process group");
            return member.pid;
        },
    });
}

async function startAnvil(base, port, blockTime) {
    const logPath = path.join(base, "anvil.log");
    const interval = blockTime > 0 ? ["--block-time", String(blockTime)] : [];
    const proc = spawnLogged(
        toolBinary("anvil"),
        ["--port", String(port), "--chain-id", "1337", ...interval, "--silent"],
        logPath,
        process.env,
    );
    const url = `http://127.0.0.1:${port}`;
    const notReady = await waitReady(url, proc.child, Date.now() + READY_TIMEOUT_MS);
    if (notReady) {
        stopGroup(proc.child.pid, "SIGKILL");
        const e = new Error(`anvil ${notReady}:\n${tail(proc.output())}`);
        e.retry = true;
        throw e;
    }
    return makeHandle({
        kind: "anvil",
        url,
        wsUrl: `ws://127.0.0.1:${port}`,
        chainId: 1337,
        address: ANVIL_ADDRESS,
        privateKey: ANVIL_KEY,
        dataDir: base,
        proc,
        logPath,
        nodePid: () => proc.child.pid,
    });
}

/// Nodes still running when this process ends (a test timed out, the
/// runner was interrupted): killed on the way out so none is left behind.
const running = new Set();
process.on("exit", () => {
    for (const pgid of running) stopGroup(pgid, "SIGKILL");
});
for (const signal of ["SIGTERM", "SIGHUP"]) {
    process.on(signal, () => {
        for (const pgid of running) stopGroup(pgid, "SIGKILL");
        process.exit(128 + (signal === "SIGTERM" ? 15 : 1));
    });
}

function stopGroup(pgid, signal) {
    try {
        process.kill(-pgid, signal);
    } catch {
        // already gone
    }
}

function makeHandle({ proc, logPath, nodePid, ...info }) {
    let stopped;
    const handle = {
        ...info,
        logPath,
        /// The pid of the node process itself (not of the devnet script).
        get pid() {
            return nodePid();
        },
        /// Whether the node has exited on its own before stop().
        exitedEarly: () => proc.child.exitCode !== null || proc.child.signalCode !== null,
        output: proc.output,
        rpc: (method, params) => rpc(info.url, method, params),
        post: (body, opts) => post(info.url, body, opts),
        /// Stops the node as Ctrl-C in its terminal would (SIGINT to its
        /// process group) and throws when it exits non-zero or must be killed.
        async stop() {
            if (stopped) return stopped;
            stopped = (async () => {
                const early = handle.exitedEarly();
                if (!early) stopGroup(proc.child.pid, "SIGINT");
                const timer = new Promise((r) => setTimeout(() => r("timeout"), STOP_TIMEOUT_MS).unref());
                let result = await Promise.race([proc.exited, timer]);
                if (result === "timeout") {
                    stopGroup(proc.child.pid, "SIGKILL");
                    await proc.exited;
                    throw new Error(`${info.kind} did not stop within ${STOP_TIMEOUT_MS} ms of SIGINT (log ${logPath})`);
                }
                const what = early ? "exited before the tests ended" : "exited after SIGINT";
                if (result.code !== 0)
                    throw new Error(
                        `${info.kind} ${what} with ${result.code ?? result.signal} (log ${logPath}):\n${tail(proc.output())}`,
                    );
                if (early) throw new Error(`${info.kind} ${what} (log ${logPath})`);
                if (!process.env.INTEROP_KEEP) fs.rmSync(path.dirname(logPath), { recursive: true, force: true });
            })();
            return stopped;
        },
    };
    return handle;
}

/// Waits until `predicate()` is truthy (polled), or throws after `timeoutMs`.
export async function waitFor(predicate, { timeoutMs = 60_000, intervalMs = 200, what = "condition" } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const v = await predicate();
        if (v) return v;
        if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
        await sleep(intervalMs);
    }
}

/// The receipt of `hash` once it is mined, polled. ethers' waitForTransaction
/// takes the head as its baseline after its first receipt lookup; on a chain
/// that makes blocks only for transactions, a block landing between the two
/// is never announced, and the wait hangs until its time-out.
export async function receiptOf(provider, hash, timeoutMs = 60_000) {
    return waitFor(() => provider.getTransactionReceipt(hash), { timeoutMs, what: `the receipt of ${hash}` });
}

export { sleep };

/// Runs every cleanup step even when an earlier one fails, then throws the
/// first failure. Test files end with: after(() => settle(a, b, () => node?.stop())).
export async function settle(...steps) {
    let first;
    for (const step of steps) {
        try {
            await step?.();
        } catch (err) {
            first ??= err;
        }
    }
    // A client library that leaves a poll timer behind would keep this
    // process alive past its tests; the runner has its results by then.
    setTimeout(() => process.exit(process.exitCode), 5000).unref();
    if (first) throw first;
}
