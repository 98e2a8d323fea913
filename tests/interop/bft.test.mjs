// Four `tessaril` validators in consensus mode "bft" on loopback, set up by
// scripts/bft-devnet: they decide heights together, an ethers transfer gets
// its receipt on every node, and a validator killed with SIGKILL comes back,
// catches up over value sync and votes again. KEEP_BFT_DIR=1 keeps the
// nodes' directories and logs.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { ethers } from "ethers";

import { REPO, rpc, waitFor } from "./harness.mjs";

const N = 4;
const CHAIN_ID = 1337;

let base;
let basePort;
const nodes = [];
let wallet;

function url(i) {
    return `http://127.0.0.1:${basePort + i}`;
}

async function head(i) {
    try {
        return Number(await rpc(url(i), "eth_blockNumber"));
    } catch {
        return -1;
    }
}

function start(i) {
    const dir = path.join(base, `node-${i}`);
    const log = fs.openSync(path.join(dir, "node.log"), "a");
    const child = spawn(process.env.TESSARIL_BIN, ["run", "--config", path.join(dir, "config.toml")], {
        stdio: ["ignore", log, log],
        env: { ...process.env, NO_COLOR: "1", TESSARIL_LOG: "info" },
    });
    const exited = new Promise((resolve) => child.on("exit", () => resolve()));
    nodes[i] = { child, exited, log, dir };
}

async function kill(i, signal) {
    const n = nodes[i];
    if (!n || n.child.exitCode !== null || n.child.signalCode !== null) return;
    n.child.kill(signal);
    await n.exited;
    fs.closeSync(n.log);
}

function logOf(i) {
    return fs.readFileSync(path.join(nodes[i].dir, "node.log"), "utf8");
}

before(async () => {
    const bin = process.env.TESSARIL_BIN;
    if (!bin) throw new Error("TESSARIL_BIN is not set: it names the tessaril executable to test");
    base = fs.mkdtempSync(path.join(os.tmpdir(), "tessaril-bft-"));
    // Each node takes three ports (RPC, gossip, BFT network) at offsets 0,
    // 100 and 200 from the base; bases drawn 300 apart keep parallel runs
    // apart, and stay below the ephemeral range (32768 up), where the other
    // tests' outgoing connections and port-0 listeners take their ports.
    basePort = 20000 + Math.floor(Math.random() * 40) * 300;
    wallet = ethers.Wallet.createRandom();
    const init = spawnSync(
        path.join(REPO, "scripts", "bft-devnet"),
        ["--dir", base, "--validators", String(N), "--base-port", String(basePort), "--fund", wallet.address,
         "--bin", bin, "--init-only"],
        { encoding: "utf8" },
    );
    assert.equal(init.status, 0, init.stderr + init.stdout);
    for (let i = 0; i < N; i++) start(i);
});

after(async () => {
    for (let i = 0; i < N; i++) await kill(i, "SIGKILL");
    if (base && !process.env.KEEP_BFT_DIR) fs.rmSync(base, { recursive: true, force: true });
});

async function scenario() {
    await waitFor(async () => {
        for (let i = 0; i < N; i++) if ((await head(i)) < 3) return false;
        return true;
    }, { timeoutMs: 90_000, what: "height 3 on every node" });

    // Blocks are equal across nodes.
    const hashes = await Promise.all([0, 1, 2, 3].map((i) => rpc(url(i), "eth_getBlockByNumber", ["0x3", false])));
    for (const b of hashes) assert.equal(b.hash, hashes[0].hash);

    // An ethers transfer, sent to one node, lands on every node.
    const network = new ethers.Network("tessaril-bft", CHAIN_ID);
    const provider = new ethers.JsonRpcProvider(url(1), network, { staticNetwork: network, pollingInterval: 300, cacheTimeout: -1 });
    const signer = wallet.connect(provider);
    const to = ethers.Wallet.createRandom().address;
    const tx = await signer.sendTransaction({ to, value: 12345n });
    const receipt = await tx.wait(1, 60_000);
    assert.equal(receipt.status, 1);
    await waitFor(async () => {
        for (let i = 0; i < N; i++) {
            const r = await rpc(url(i), "eth_getTransactionReceipt", [tx.hash]);
            if (!r || r.blockHash !== receipt.blockHash) return false;
        }
        return true;
    }, { timeoutMs: 30_000, what: "the receipt on every node" });
    assert.equal(await provider.getBalance(to), 12345n);
    provider.destroy();

    // Validator 3 dies mid-height; the other three keep deciding.
    const who = JSON.parse(
        spawnSync(process.env.TESSARIL_BIN, ["consensus-key", "--config", path.join(nodes[3].dir, "config.toml")], {
            encoding: "utf8",
        }).stdout.trim().split("\n").pop(),
    ).address;
    await kill(3, "SIGKILL");
    const atKill = await head(0);
    await waitFor(async () => (await head(0)) >= atKill + 3, { timeoutMs: 60_000, what: "three heights without node 3" });

    start(3);
    const restartHeight = await head(0);
    await waitFor(async () => (await head(3)) >= restartHeight, { timeoutMs: 90_000, what: "node 3 catching up" });
    const catchUp = await head(3);
    // Votes of node 3 for heights after it caught up reach node 0.
    await waitFor(async () => {
        const re = new RegExp(`Precommit\\(height: (\\d+), round: \\d+, value: [0-9a-f]+, from: ${who}\\)`, "g");
        for (const m of logOf(0).matchAll(re)) if (Number(m[1]) > catchUp) return true;
        return false;
    }, { timeoutMs: 60_000, what: "a precommit of the restarted validator" });
    const a = await rpc(url(0), "eth_getBlockByNumber", [ethers.toQuantity(catchUp), false]);
    const b = await rpc(url(3), "eth_getBlockByNumber", [ethers.toQuantity(catchUp), false]);
    assert.equal(a.hash, b.hash);
    assert.match(logOf(3), /SYNC REQUIRED: Falling behind/);
}

/// The end of every node's log, for a failure's report.
function logTails(lines = 30) {
    return nodes
        .map((n, i) => {
            let text = "(not started)";
            try {
                if (n) text = logOf(i).split("\n").slice(-lines).join("\n");
            } catch (e) {
                text = `(unreadable: ${e.message})`;
            }
            return `--- node-${i} (last ${lines} lines)\n${text}`;
        })
        .join("\n");
}

test("four validators decide heights, a transfer gets its receipt, a killed validator votes again", async () => {
    try {
        await scenario();
    } catch (e) {
        e.message += `\n${logTails()}`;
        throw e;
    }
});
