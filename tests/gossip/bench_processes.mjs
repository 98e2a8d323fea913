// Block propagation across 5 tessaril processes in a line on the loopback:
// one validator, four followers, each follower bootnoded (with /p2p/) to
// the node before it. After the first heartbeat 20 transfers are sent to
// the validator, one every 1.5 s; a sample is the time between the
// validator's "produced block #N" line and a follower's "imported block #N
// from peer" line, over the follower's hop count (the log's microsecond
// stamps, one clock). Prints:
//
//   tessaril processes=5 line blocks=20 p50_ms=... p99_ms=... samples=80
//
//   TESSARIL_BIN=build/release/crates/node/tessaril node bench_processes.mjs

import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { ethers } from "ethers";

import { freePort, rpc } from "../interop/harness.mjs";

const NODES = 5;
const BLOCKS = 20;
const BIN = process.env.TESSARIL_BIN;
if (!BIN) throw new Error("TESSARIL_BIN names the tessaril executable");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, f, ms = 60000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await f()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const base = fs.mkdtempSync(path.join(os.tmpdir(), "tessaril-bench-"));
const nodes = [];
for (let i = 0; i < NODES; i++) {
  const dir = path.join(base, `n${i}`);
  fs.mkdirSync(dir);
  nodes.push({ dir, rpcPort: await freePort(), p2pPort: await freePort(), log: path.join(dir, "log") });
}
const config = (n, validator, bootnode) =>
  fs.writeFileSync(path.join(n.dir, "config.toml"),
    `data_dir = "d"\nvalidator = ${validator}\nrpc_addr = "127.0.0.1:${n.rpcPort}"\n` +
    `p2p_addr = "/ip4/127.0.0.1/tcp/${n.p2pPort}"\ngenesis = "../genesis.json"\n` +
    (bootnode ? `bootnodes = ["${bootnode}"]\n` : ""));
config(nodes[0], true, "");
const validator = execFileSync(BIN, ["address", "--config", path.join(nodes[0].dir, "config.toml")],
  { cwd: nodes[0].dir, encoding: "utf8" }).trim().split("\n").pop();
const sender = ethers.Wallet.createRandom();
fs.writeFileSync(path.join(base, "genesis.json"), JSON.stringify({
  chain_id: 1337,
  timestamp: Math.floor(Date.now() / 1000) - 10,
  alloc: { [sender.address.toLowerCase()]: "1000000000000000000000000" },
  validators: [{ address: validator.toLowerCase(), stake: "10000000000000000000000" }],
}));

const children = [];
const env = { ...process.env, TESSARIL_LOG: "info", NO_COLOR: "1" };
const text = (n) => fs.readFileSync(n.log, "utf8");
for (let i = 0; i < NODES; i++) {
  const n = nodes[i];
  if (i > 0) config(n, false, `/ip4/127.0.0.1/tcp/${nodes[i - 1].p2pPort}/p2p/${nodes[i - 1].peer}`);
  const out = fs.openSync(n.log, "a");
  children.push(spawn(BIN, ["run"], { cwd: n.dir, stdio: ["ignore", out, out], env }));
  await until(`node ${i}'s peer id`, () => (n.peer = text(n).match(/local peer id: (\S+)/)?.[1]));
}
try {
  await sleep(7500);  // the first heartbeat forms the meshes
  const provider = new ethers.JsonRpcProvider(`http://127.0.0.1:${nodes[0].rpcPort}`, undefined, { staticNetwork: true });
  const wallet = sender.connect(provider);
  for (let k = 0; k < BLOCKS; k++) {
    const tx = await wallet.sendTransaction({ to: ethers.Wallet.createRandom().address, value: 1n, nonce: k });
    await tx.wait(1, 30000);
    await sleep(1500);
  }
  const head = Number(await rpc(`http://127.0.0.1:${nodes[0].rpcPort}`, "eth_blockNumber", []));
  await until("every follower at the head", async () => {
    for (const n of nodes.slice(1))
      if (Number(await rpc(`http://127.0.0.1:${n.rpcPort}`, "eth_blockNumber", [])) < head) return false;
    return true;
  });
  const stamp = (line) => Date.parse(line.slice(0, 23) + "Z") + Number(line.slice(23, 26)) / 1000;
  const times = (n, re) => {
    const out = new Map();
    for (const line of text(n).split("\n")) {
      const m = line.match(re);
      if (m) out.set(Number(m[1]), stamp(line));
    }
    return out;
  };
  const produced = times(nodes[0], /produced block #(\d+) /);
  const samples = [];
  for (let i = 1; i < NODES; i++) {
    const imported = times(nodes[i], /imported block #(\d+) from peer/);
    for (const [n, t] of produced) if (imported.has(n)) samples.push((imported.get(n) - t) / i);
  }
  samples.sort((a, b) => a - b);
  const p = (q) => samples[Math.floor(q * (samples.length - 1))] ?? 0;
  console.log(`tessaril processes=${NODES} line blocks=${produced.size} p50_ms=${p(0.5).toFixed(2)} ` +
    `p99_ms=${p(0.99).toFixed(2)} samples=${samples.length}`);
} finally {
  for (const c of children) c.kill("SIGINT");
  await sleep(1000);
  fs.rmSync(base, { recursive: true, force: true });
}
