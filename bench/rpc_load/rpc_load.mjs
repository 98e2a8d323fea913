#!/usr/bin/env node
// JSON-RPC load on loopback: tessaril (a development node from scripts/devnet)
// and anvil side by side in the same run, with autocannon. For each call and
// connection count: requests per second and p99 latency of both, and their
// ratio (tessaril / anvil; above 1 means tessaril serves more).
//
//   node bench/rpc_load/rpc_load.mjs [--bin PATH] [--duration SECONDS]
//        [--connections 50,400] [--workers N] [--calls eth_chainId,...] [--pin N] [--json FILE]
//
// Packages come from tests/interop/node_modules (cd tests/interop && npm ci).

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, "..", "..");
const INTEROP = path.join(REPO, "tests", "interop");
const require = createRequire(path.join(INTEROP, "package.json"));

if (!fs.existsSync(path.join(INTEROP, "node_modules", "autocannon"))) {
    console.error("rpc_load: the npm packages are missing; run: cd tests/interop && npm ci");
    process.exit(2);
}

const autocannon = require("autocannon");
const { ethers } = require("ethers");
const { startNode, post, sleep } = await import(path.join(INTEROP, "harness.mjs"));
const { deployProbe } = await import(path.join(INTEROP, "contracts.mjs"));

const { values: opts } = parseArgs({
    options: {
        bin: { type: "string", default: process.env.TESSARIL_BIN ?? path.join(REPO, "build", "release", "crates", "node", "tessaril") },
        duration: { type: "string", default: "10" },
        connections: { type: "string", default: "50,400" },
        workers: { type: "string", default: String(Math.max(1, Math.min(4, Math.floor(os.cpus().length / 4)))) },
        calls: { type: "string", default: "eth_chainId,eth_blockNumber,eth_getBalance,eth_call" },
        pin: { type: "string", default: "0" },
        rounds: { type: "string", default: "1" },
        json: { type: "string" },
    },
});
const DURATION = Number(opts.duration);
const CONNECTIONS = opts.connections.split(",").map(Number);
const WORKERS = Number(opts.workers);
process.env.TESSARIL_BIN = opts.bin;
const PIN = Number(opts.pin);
const ROUNDS = Number(opts.rounds);
if (!Number.isInteger(ROUNDS) || ROUNDS < 1) {
    console.error("rpc_load: --rounds takes a whole number from 1");
    process.exit(2);
}
const CPUS = os.cpus().length;
if (!Number.isInteger(PIN) || PIN < 0 || PIN >= CPUS) {
    console.error(`rpc_load: --pin takes 0 (no pinning) up to ${CPUS - 1} CPUs for the servers`);
    process.exit(2);
}

/// Pins every thread of a process (and those it starts later) to CPUs
/// first..last, through util-linux's taskset.
function pin(pid, first, last) {
    execFileSync("taskset", ["-a", "-cp", `${first}-${last}`, String(pid)], { stdio: "ignore" });
}

/// CPU seconds (user and system) a process has used so far.
function cpuSeconds(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in USER_HZ ticks
}

/// Starts a node, deploys the contract whose view function eth_call runs,
/// and returns what the load needs; every client connection is closed again.
async function prepare(target) {
    const node = await startNode({ target, anvilBlockTime: 0 });
    if (PIN > 0) pin(node.pid, 0, PIN - 1);
    const network = new ethers.Network("bench", node.chainId);
    const provider = new ethers.JsonRpcProvider(node.url, network, { staticNetwork: network, batchMaxCount: 50, pollingInterval: 500, cacheTimeout: -1 });
    const wallet = new ethers.Wallet(node.privateKey, provider);
    const probe = await deployProbe(wallet, 42n);
    const address = await probe.getAddress();
    const data = probe.interface.encodeFunctionData("get", []);
    provider.destroy();
    return { node, target, account: node.address, probe: address, getData: data };
}

const CALL_PARAMS = {
    eth_chainId: () => [],
    eth_blockNumber: () => [],
    eth_getBalance: (n) => [n.account, "latest"],
    eth_call: (n) => [{ to: n.probe, data: n.getData }, "latest"],
};

async function load(n, method, connections, duration = DURATION) {
    const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method, params: CALL_PARAMS[method](n) });
    // the answer every request must get back, byte for byte
    const first = await post(n.node.url, body);
    if (!first.json || first.json.error) throw new Error(`${n.target} ${method}: ${first.text}`);
    const pid = n.node.pid;
    const cpuBefore = cpuSeconds(pid);
    const result = await autocannon({
        url: n.node.url,
        method: "POST",
        headers: { "content-type": "application/json" },
        body,
        connections,
        workers: WORKERS > 1 ? WORKERS : undefined,
        duration,
        expectBody: first.text,
        timeout: 10,
    });
    const served = result.requests.total;
    return {
        rps: result.requests.average,
        served,
        cpuSeconds: cpuSeconds(pid) - cpuBefore,
        p99: result.latency.p99,
        p50: result.latency.p50,
        errors: result.errors + result.timeouts + result.non2xx + result.mismatches,
        detail: { errors: result.errors, timeouts: result.timeouts, non2xx: result.non2xx, mismatches: result.mismatches },
    };
}

/// The runs of one server in all rounds as one: their mean rate (the runs
/// are equally long), CPU per request over all of them, the worst p99.
function combine(runs) {
    const served = runs.reduce((a, r) => a + r.served, 0);
    const cpu = runs.reduce((a, r) => a + r.cpuSeconds, 0);
    const sum = (key) => runs.reduce((a, r) => a + r.detail[key], 0);
    return {
        rps: runs.reduce((a, r) => a + r.rps, 0) / runs.length,
        cpuUs: served > 0 ? (cpu * 1e6) / served : NaN,
        p99: Math.max(...runs.map((r) => r.p99)),
        errors: runs.reduce((a, r) => a + r.errors, 0),
        detail: { errors: sum("errors"), timeouts: sum("timeouts"), non2xx: sum("non2xx"), mismatches: sum("mismatches") },
    };
}

const pad = (s, w) => String(s).padStart(w);
const fmt = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : "-");

const nodes = [];
try {
    console.log(
        `rpc_load: ${DURATION} s per run, ${WORKERS} autocannon worker(s), ${CPUS} CPUs` +
            (PIN > 0 ? ` (servers on 0-${PIN - 1}, load on ${PIN}-${CPUS - 1})` : "") +
            `, node ${process.version}`,
    );
    // the load generator's threads, autocannon's workers among them, start from this one
    if (PIN > 0) pin(process.pid, PIN, CPUS - 1);
    nodes.push(await prepare("tessaril"));
    nodes.push(await prepare("anvil"));
    const [ours, theirs] = nodes;
    // let the deploy clients' keep-alive connections time out, so all 400 places are free
    await sleep(6000);

    // a short unreported run on each first: thread pools, caches and the
    // kernel's connection paths warm up (the first run measured low otherwise)
    for (const n of nodes) await load(n, "eth_chainId", 50, 2);

    const rows = [];
    for (const method of opts.calls.split(",")) {
        for (const connections of CONNECTIONS) {
            // The host's own load changes from second to second: with more
            // than one round the two servers take turns, in alternating order,
            // so that a slow stretch falls on both alike.
            const oursRuns = [];
            const theirRuns = [];
            const ratios = [];
            for (let round = 0; round < ROUNDS; round++) {
                const pair = round % 2 === 0 ? [ours, theirs] : [theirs, ours];
                for (const n of pair) (n === ours ? oursRuns : theirRuns).push(await load(n, method, connections));
                ratios.push(oursRuns[round].rps / theirRuns[round].rps);
            }
            const a = combine(oursRuns);
            const b = combine(theirRuns);
            rows.push({ method, connections, tessaril: a, anvil: b, ratio: a.rps / b.rps, roundRatios: ratios });
            if (ROUNDS > 1) console.log(`  ${method} x${connections}: ratio per round ${ratios.map((r) => fmt(r, 2)).join(" ")}`);
            console.log(
                `  ${method} x${connections}: tessaril ${fmt(a.rps)} req/s p99 ${a.p99} ms${a.errors ? ` (${JSON.stringify(a.detail)})` : ""}; ` +
                    `anvil ${fmt(b.rps)} req/s p99 ${b.p99} ms${b.errors ? ` (${JSON.stringify(b.detail)})` : ""}`,
            );
        }
    }

    console.log("");
    console.log(
        `${"call".padEnd(16)}${pad("conns", 6)}${pad("tessaril req/s", 16)}${pad("anvil req/s", 13)}${pad("ratio", 8)}` +
            `${pad("tessaril p99", 14)}${pad("anvil p99", 11)}${pad("CPU us/req t/a", 16)}${pad("errors t/a", 12)}`,
    );
    for (const r of rows) {
        console.log(
            `${r.method.padEnd(16)}${pad(r.connections, 6)}${pad(fmt(r.tessaril.rps), 16)}${pad(fmt(r.anvil.rps), 13)}${pad(fmt(r.ratio, 2), 8)}` +
                `${pad(`${r.tessaril.p99} ms`, 14)}${pad(`${r.anvil.p99} ms`, 11)}` +
                `${pad(`${fmt(r.tessaril.cpuUs)}/${fmt(r.anvil.cpuUs)}`, 16)}${pad(`${r.tessaril.errors}/${r.anvil.errors}`, 12)}`,
        );
    }
    if (opts.json) fs.writeFileSync(opts.json, `${JSON.stringify({ duration: DURATION, workers: WORKERS, rounds: ROUNDS, rows }, null, 2)}\n`);
} finally {
    for (const n of nodes) {
        try {
            await n.node.stop();
        } catch (err) {
            console.error(`rpc_load: ${err.message}`);
            process.exitCode = 1;
        }
    }
}
