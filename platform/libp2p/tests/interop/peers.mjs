// The two peers of the interop tests: a js-libp2p node (TCP, Noise, Yamux,
// an echo protocol) and our test peer program.
//
//   const js = await startJsPeer();        // js.node, js.address
//   const ours = await startOurListener();  // ours.address, ours.lines, ours.stop()
//   const r = await runOurDial(addr, ["echo", "1024"]);   // { code, out }

import { spawn, execFile } from "node:child_process";
import readline from "node:readline";

import { noise } from "@chainsafe/libp2p-noise";
import { yamux } from "@chainsafe/libp2p-yamux";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { tcp } from "@libp2p/tcp";
import { multiaddr } from "@multiformats/multiaddr";
import { createLibp2p } from "libp2p";

export const ECHO = "/echo/1.0.0";
/// Raised from js's per-protocol 32 inbound / 64 outbound streams.
export const STREAM_LIMITS = { maxInboundStreams: 1000, maxOutboundStreams: 1000 };

const PEER_BIN = process.env.TESSARIL_LIBP2P_TEST_PEER;
if (!PEER_BIN) throw new Error("TESSARIL_LIBP2P_TEST_PEER names the built test peer program");

export async function startJsPeer() {
  const node = await createLibp2p({
    privateKey: await generateKeyPair("Ed25519"),
    addresses: { listen: ["/ip4/127.0.0.1/tcp/0"] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
  });
  await node.handle(ECHO, ({ stream }) => {
    stream.sink(stream.source).catch(() => stream.abort(new Error("echo failed")));
  }, STREAM_LIMITS);
  const address = node.getMultiaddrs()[0].toString();
  return { node, address };
}

export async function startOurListener() {
  const child = spawn(PEER_BIN, ["listen"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const rl = readline.createInterface({ input: child.stdout });
  const address = await new Promise((resolve, reject) => {
    rl.on("line", (line) => {
      lines.push(line);
      if (line.startsWith("listening ")) resolve(line.slice("listening ".length));
    });
    child.on("exit", (code) => reject(new Error(`test peer exited with ${code}`)));
  });
  return {
    address,
    lines,
    stop: () => new Promise((resolve) => {
      child.on("exit", resolve);
      child.stdin.end();
    }),
  };
}

export function runOurDial(address, args) {
  return new Promise((resolve) => {
    execFile(PEER_BIN, ["dial", address, ...args], { timeout: 120_000 }, (err, stdout) => {
      resolve({ code: err ? (err.code ?? 1) : 0, out: stdout.trim() });
    });
  });
}

/// Sends `data` on a new echo stream of `conn` and returns what came back.
export async function echo(conn, data) {
  const stream = await conn.newStream(ECHO, STREAM_LIMITS);
  const reading = (async () => {
    const chunks = [];
    for await (const chunk of stream.source) chunks.push(chunk.subarray());
    return Buffer.concat(chunks);
  })();
  await stream.sink([data]);
  return reading;
}

export function randomBytes(n, seed = 1) {
  const out = new Uint8Array(n);
  let x = seed * 2654435761 + 1;
  for (let i = 0; i < n; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

// ---------------------------------------------------------------- Kademlia and broadcast
//
//   const js = await startJsDhtPeer();        // a DHT server announcing loopback addresses
//   const ours = await startOurKadNode("server" | "client");
//   ours.send("add /ip4/.../p2p/..."); await ours.waitFor(/^added /);

import { identify } from "@libp2p/identify";
import { kadDHT, passthroughMapper } from "@libp2p/kad-dht";
import { ping } from "@libp2p/ping";

export const KAD = "/ipfs/kad/1.0.0";

export async function startJsDhtPeer() {
  const node = await createLibp2p({
    privateKey: await generateKeyPair("Ed25519"),
    addresses: { listen: ["/ip4/127.0.0.1/tcp/0"] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify(),
      ping: ping(),
      // Its default mapper drops loopback addresses, all these tests have.
      dht: kadDHT({ protocol: KAD, clientMode: false, peerInfoMapper: passthroughMapper }),
    },
  });
  return { node, address: node.getMultiaddrs()[0].toString() };
}

const SWARM_PEER_BIN = process.env.TESSARIL_LIBP2P_SWARM_PEER;

/// Our swarm peer's Kademlia and broadcast node: lines it printed, a
/// waiter for a line, commands on its stdin.
export async function startOurKadNode(mode) {
  if (!SWARM_PEER_BIN) throw new Error("TESSARIL_LIBP2P_SWARM_PEER names the built swarm peer program");
  const child = spawn(SWARM_PEER_BIN, ["kad", mode], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const waiters = [];
  const rl = readline.createInterface({ input: child.stdout });
  rl.on("line", (line) => {
    lines.push(line);
    for (const w of [...waiters]) {
      if (w.re.test(line)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(line);
      }
    }
  });
  const waitFor = (re, ms = 30_000) => {
    const seen = lines.find((l) => re.test(l));
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { re, resolve };
      waiters.push(w);
      setTimeout(() => reject(new Error(`no line ${re} within ${ms} ms; got:\n${lines.join("\n")}`)), ms).unref();
    });
  };
  const listening = await waitFor(/^listening /);
  return {
    address: listening.slice("listening ".length),
    peerId: listening.split("/p2p/")[1],
    lines,
    waitFor,
    send: (command) => child.stdin.write(command + "\n"),
    stop: () => new Promise((resolve) => {
      child.on("exit", resolve);
      child.stdin.end();
    }),
  };
}

/// Resolves once `check()` holds, polling every 50 ms.
export async function until(check, ms = 20_000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 50));
  }
}

// js's identify service asks every new connection by itself and allows one
// outbound identify stream per connection, so a second, explicit identify
// races it and can be refused; wait for the service's own answer instead.
export async function dialAndIdentify(node, address) {
  const remote = address.split("/p2p/")[1];
  const answer = new Promise((resolve) => {
    const onIdentify = (ev) => {
      if (ev.detail.peerId.toString() !== remote) return;
      node.removeEventListener("peer:identify", onIdentify);
      resolve(ev.detail);
    };
    node.addEventListener("peer:identify", onIdentify);
  });
  const conn = await node.dial(multiaddr(address));
  return { conn, id: await answer };
}
