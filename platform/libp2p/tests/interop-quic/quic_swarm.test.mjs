// Our swarm over QUIC against js-libp2p over QUIC: identify both ways
// (each side's agent, protocols, listen and observed addresses) and ping,
// with js dialling us and we dialling js.
//
// This package pins only the QUIC transport; the identify and ping
// services are the main interop suite's pinned packages (../interop), on
// the same single @libp2p/interface.

import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";

import { quic } from "@chainsafe/libp2p-quic";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { multiaddr } from "@multiformats/multiaddr";
import { createLibp2p } from "libp2p";

import { identify } from "../interop/node_modules/@libp2p/identify/dist/src/index.js";
import { ping } from "../interop/node_modules/@libp2p/ping/dist/src/index.js";

const PEER_BIN = process.env.TESSARIL_LIBP2P_QUIC_SWARM_PEER;
if (!PEER_BIN) throw new Error("TESSARIL_LIBP2P_QUIC_SWARM_PEER names the built QUIC swarm peer program");

async function startJsNode() {
  return createLibp2p({
    privateKey: await generateKeyPair("Ed25519"),
    addresses: { listen: ["/ip4/127.0.0.1/udp/0/quic-v1"] },
    transports: [quic()],
    services: { identify: identify({ agentVersion: "js-quic" }), ping: ping() },
  });
}

function quicAddress(node) {
  return node.getMultiaddrs().find((a) => a.toString().includes("/quic-v1")).toString();
}

async function startOurListener() {
  const child = spawn(PEER_BIN, ["listen"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const waiters = [];
  const rl = readline.createInterface({ input: child.stdout });
  rl.on("line", (line) => {
    lines.push(line);
    for (const w of waiters.splice(0)) w();
  });
  child.on("exit", () => { for (const w of waiters.splice(0)) w(); });
  const waitFor = async (prefix, ms = 30_000) => {
    const until = Date.now() + ms;
    for (;;) {
      const hit = lines.find((l) => l.startsWith(prefix));
      if (hit) return hit;
      if (Date.now() > until || child.exitCode !== null) throw new Error(`no "${prefix}" line: ${lines.join(" | ")}`);
      await new Promise((r) => { waiters.push(r); setTimeout(r, 200); });
    }
  };
  const address = (await waitFor("listening ")).slice("listening ".length);
  return {
    address,
    waitFor,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.on("exit", resolve);
      child.stdin.end();
    }),
  };
}

function runOurDial(address, what) {
  return new Promise((resolve) => {
    execFile(PEER_BIN, ["dial", address, what], { timeout: 120_000 }, (err, stdout) => {
      resolve({ code: err ? (err.code ?? 1) : 0, out: stdout.trim() });
    });
  });
}

describe("js dials our QUIC swarm", () => {
  let ours, js;
  before(async () => {
    ours = await startOurListener();
    js = await startJsNode();
  });
  after(async () => {
    await js?.stop();
    await ours?.stop();
  });

  test("identify both ways, then ping", async () => {
    const identified = new Promise((resolve) => js.addEventListener("peer:identify", (e) => resolve(e.detail), { once: true }));
    const conn = await js.dial(multiaddr(ours.address));
    assert.equal(conn.remotePeer.toString(), ours.address.split("/p2p/")[1]);
    const info = await identified;
    assert.equal(info.agentVersion, "tessaril-test");
    assert.equal(info.protocolVersion, "/tessaril/1.0.0");
    for (const p of ["/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0"]) assert.ok(info.protocols.includes(p), p);
    assert.deepEqual(info.listenAddrs.map(String), [ours.address.split("/p2p/")[0]]);
    const line = await ours.waitFor("identified ");
    assert.match(line, /agent=js-quic/);
    assert.match(line, /observed=\/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1/);
    const connected = await ours.waitFor("connected ");
    assert.match(connected, /^connected \/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1$/);
    const rtt = await js.services.ping.ping(multiaddr(ours.address));
    assert.ok(rtt >= 0);
  });
});

describe("our QUIC swarm dials js", () => {
  let js;
  before(async () => { js = await startJsNode(); });
  after(async () => { await js?.stop(); });

  test("identify: js's agent and protocols", async () => {
    const r = await runOurDial(quicAddress(js), "identify");
    assert.equal(r.code, 0, r.out);
    assert.match(r.out, /^identified protocol=ipfs\/0\.1\.0 agent=js-quic addrs=1 observed=\/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1/);
  });

  test("ping", async () => {
    const r = await runOurDial(quicAddress(js), "ping");
    assert.equal(r.code, 0, r.out);
    assert.equal(r.out, "pong");
  });
});
