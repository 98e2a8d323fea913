// The pinned js gossipsub doing what bench/libp2p's loopback mesh benchmark
// does, to set beside its figures: 20 nodes on the loopback, each dialling
// the same 4 others (the same generator and seed), D 8 / 6 / 12 / 3, a
// 500 ms heartbeat, 1,000 messages of 1 KiB from the same sequence of
// publishers at a fixed rate. Each node runs in a process of its own by
// default, as js nodes are deployed, so no one event loop carries them all.
// Prints one line per rate:
//
//   js gossipsub_loopback_20 rate=100 p50_ms=... p99_ms=... duplicates_per_delivery=...
//      equal_delay_duplicates=... one_copy_per_link_duplicates=... delivered_share=...
//
// Latency: from the driver handing the message to its publisher (stamped
// with CLOCK_MONOTONIC, shared by the processes) to each other node's
// delivery event. Duplicates: the
// copies a node receives beyond its first, counted by the message-id
// function, which gossipsub calls for every copy it receives (and once for
// a node's own publish, not counted), per delivery.
//
//   node bench_gossipsub.mjs [rates, default 100,1000] [messages] [workers]

import { fork } from "node:child_process";
import { fileURLToPath } from "node:url";

const N = 20;
const LINKS_PER_NODE = 4;
const TOPIC = "/consensus";
const SIZE = 1024;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// splitmix64, as in the benchmark, so both pick the same links and publishers.
function generator(seed) {
  let x = BigInt.asUintN(64, BigInt(seed));
  return () => {
    x = BigInt.asUintN(64, x + 0x9e3779b97f4a7c15n);
    let z = x;
    z = BigInt.asUintN(64, (z ^ (z >> 30n)) * 0xbf58476d1ce4e5b9n);
    z = BigInt.asUintN(64, (z ^ (z >> 27n)) * 0x94d049bb133111ebn);
    return z ^ (z >> 31n);
  };
}

async function worker() {
  const { gossipsub } = await import("@chainsafe/libp2p-gossipsub");
  const { noise } = await import("@chainsafe/libp2p-noise");
  const { yamux } = await import("@chainsafe/libp2p-yamux");
  const { generateKeyPair } = await import("@libp2p/crypto/keys");
  const { identify } = await import("@libp2p/identify");
  const { tcp } = await import("@libp2p/tcp");
  const { multiaddr } = await import("@multiformats/multiaddr");
  const { createLibp2p } = await import("libp2p");

  const nodes = new Map();  // index -> { node, self, copies: Map<id, n>, latencies, delivered }
  const send = (m) => process.send(m);

  async function start(index) {
    const state = { copies: new Map(), latencies: [], delivered: 0, self: "" };
    // The id of a strictly signed message: author and sequence number.
    const msgIdFn = (msg) => {
      const id = `${msg.from.toString()}/${msg.sequenceNumber}`;
      state.copies.set(id, (state.copies.get(id) ?? 0) + 1);
      return new TextEncoder().encode(id);
    };
    const node = await createLibp2p({
      privateKey: await generateKeyPair("Ed25519"),
      addresses: { listen: ["/ip4/127.0.0.1/tcp/0"] },
      // Like ours, TCP_NODELAY: Nagle would hold small frames for the ACK.
      transports: [tcp({ dialOpts: { noDelay: true }, listenOpts: { noDelay: true } })],
      connectionEncrypters: [noise()],
      streamMuxers: [yamux()],
      // Every dialler comes from the loopback: lift the per-host inbound rate limit.
      connectionManager: { inboundConnectionThreshold: Number.MAX_SAFE_INTEGER },
      services: {
        identify: identify(),
        pubsub: gossipsub({
          globalSignaturePolicy: "StrictSign",
          D: 8, Dlo: 6, Dhi: 12, Dout: 3,
          heartbeatInterval: 500,
          floodPublish: false,
          emitSelf: false,
          msgIdFn,
          // All nodes share 127.0.0.1; ours runs without scoring.
          scoreParams: { IPColocationFactorWeight: 0 },
        }),
      },
    });
    state.node = node;
    state.self = node.peerId.toString();
    node.services.pubsub.addEventListener("gossipsub:message", (e) => {
      const data = e.detail.msg.data;
      if (data.length < 8) return;
      const sent = Buffer.from(data.buffer, data.byteOffset, 8).readBigUInt64BE(0);
      state.latencies.push(Number(process.hrtime.bigint() - sent) / 1e6);
      state.delivered++;
    });
    node.services.pubsub.subscribe(TOPIC);
    nodes.set(index, state);
    send({ kind: "started", index, address: node.getMultiaddrs()[0].toString() });
  }

  process.on("message", async (m) => {
    try {
      if (m.kind === "start") {
        for (const i of m.indices) await start(i);
      } else if (m.kind === "dial") {
        await nodes.get(m.from).node.dial(multiaddr(m.address));
        send({ kind: "dialled" });
      } else if (m.kind === "publish") {
        const data = Buffer.alloc(SIZE, m.k & 0xff);
        data.writeUInt16BE(m.k & 0xffff, 8);
        data.writeBigUInt64BE(BigInt(m.stamp), 0);
        nodes.get(m.index).node.services.pubsub.publish(TOPIC, data).catch(() => {});
      } else if (m.kind === "mesh") {
        const out = [];
        for (const [i, s] of nodes) {
          const ps = s.node.services.pubsub;
          out.push(`${i}: conns=${s.node.getConnections().length} subs=${ps.getSubscribers(TOPIC).length} mesh=${ps.getMeshPeers(TOPIC).length}`);
        }
        send({ kind: "mesh", out });
      } else if (m.kind === "count") {
        let delivered = 0;
        for (const s of nodes.values()) delivered += s.delivered;
        send({ kind: "count", delivered });
      } else if (m.kind === "report") {
        let latencies = [], delivered = 0, duplicates = 0;
        for (const s of nodes.values()) {
          latencies = latencies.concat(s.latencies);
          delivered += s.delivered;
          for (const [id, n] of s.copies) duplicates += n - 1;  // first copy (or own publish) is no duplicate
        }
        const meshes = [...nodes].map(([index, s]) =>
          ({ index, self: s.self, mesh: s.node.services.pubsub.getMeshPeers(TOPIC).map(String) }));
        send({ kind: "report", latencies, delivered, duplicates, meshes });
      } else if (m.kind === "stop") {
        for (const s of nodes.values()) await s.node.stop();
        process.exit(0);
      }
    } catch (err) {
      send({ kind: "error", error: String(err?.stack ?? err) });
    }
  });
  send({ kind: "ready" });
}

function next(child, kind) {
  return new Promise((resolve, reject) => {
    const on = (m) => {
      if (m.kind === "error") { child.off("message", on); reject(new Error(m.error)); }
      if (m.kind === kind) { child.off("message", on); resolve(m); }
    };
    child.on("message", on);
  });
}

// The benchmark's figure of the duplicates per delivery were every link of
// the same delay, from the meshes formed (see equal_delay_duplicates there).
function equalDelayDuplicates(meshes) {
  const byId = new Map(meshes.map((m) => [m.self, m.index]));
  const mesh = Array.from({ length: N }, () => new Set());
  for (const m of meshes) for (const p of m.mesh) if (byId.has(p)) mesh[m.index].add(byId.get(p));
  let total = 0;
  for (let src = 0; src < N; src++) {
    const level = new Array(N).fill(-1);
    const order = [src];
    level[src] = 0;
    for (let k = 0; k < order.length; k++) {
      for (const v of mesh[order[k]]) {
        if (level[v] < 0) { level[v] = level[order[k]] + 1; order.push(v); }
      }
    }
    let sends = 0;
    for (let u = 0; u < N; u++) {
      if (level[u] < 0) continue;
      for (const v of mesh[u]) {
        if (u !== src && v === src) continue;
        const told = level[v] >= 0 && level[v] < level[u] && mesh[v].has(u);
        if (!told) sends++;
      }
    }
    const reached = order.length - 1;
    if (reached > 0) total += (sends - reached) / reached;
  }
  return total / N;
}

// The floor: one copy over every mesh link.
function oneCopyPerLinkDuplicates(meshes) {
  const byId = new Map(meshes.map((m) => [m.self, m.index]));
  const links = new Set();
  for (const m of meshes) {
    for (const p of m.mesh) {
      if (!byId.has(p)) continue;
      const [a, b] = [m.index, byId.get(p)].sort((x, y) => x - y);
      links.add(`${a},${b}`);
    }
  }
  return (links.size - (N - 1)) / (N - 1);
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];

async function run(rate, messages, workerCount) {
  const rng = generator(7);
  const children = [];
  for (let w = 0; w < workerCount; w++) {
    const c = fork(fileURLToPath(import.meta.url), ["worker"]);
    children.push(c);
    await next(c, "ready");
  }
  const host = (i) => children[i % workerCount];
  const addresses = new Array(N);
  await Promise.all(children.map(async (c, w) => {
    const indices = [];
    for (let i = w; i < N; i += workerCount) indices.push(i);
    const started = new Promise((resolve) => {
      let left = indices.length;
      c.on("message", (m) => {
        if (m.kind !== "started") return;
        addresses[m.index] = m.address;
        if (--left === 0) resolve();
      });
    });
    c.send({ kind: "start", indices });
    await started;
  }));
  const links = new Set();
  const dials = [];
  for (let i = 0; i < N; i++) {
    for (let made = 0; made < LINKS_PER_NODE;) {
      const j = Number(rng() % BigInt(N));
      if (j === i || links.has(`${i},${j}`) || links.has(`${j},${i}`)) continue;
      links.add(`${i},${j}`);
      made++;
      dials.push([i, j]);
    }
  }
  for (const [i, j] of dials) {
    const c = host(i);
    const done = next(c, "dialled");
    c.send({ kind: "dial", from: i, address: addresses[j] });
    await done;
  }
  await sleep(3000);  // meshes form
  if (process.env.BENCH_DEBUG) {  // the mesh each node formed
    for (const c of children) { const r = next(c, "mesh"); c.send({ kind: "mesh" }); console.error((await r).out.join("\n")); }
  }
  const gapNs = BigInt(Math.round(1e9 / rate));
  let due = process.hrtime.bigint();
  for (let k = 0; k < messages; k++) {
    const index = Number(rng() % BigInt(N));
    // Stamped before it is handed to the node, as the benchmark stamps it.
    host(index).send({ kind: "publish", index, k, stamp: process.hrtime.bigint().toString() });
    due += gapNs;
    const wait = Number(due - process.hrtime.bigint()) / 1e6;
    if (wait >= 1) await sleep(wait);
    else if (k % 16 === 15) await new Promise((resolve) => setImmediate(resolve));
  }
  // Drain: js falls behind at the higher rate; wait while deliveries go on.
  const expected = messages * (N - 1);
  for (let last = -1, still = 0, waited = 0; waited < 120_000; waited += 500) {
    await sleep(500);
    let delivered = 0;
    for (const c of children) {
      const r = next(c, "count");
      c.send({ kind: "count" });
      delivered += (await r).delivered;
    }
    if (delivered >= expected) break;
    still = delivered === last ? still + 1 : 0;
    if (still >= 4) break;
    last = delivered;
  }
  let latencies = [], delivered = 0, duplicates = 0, meshes = [];
  for (const c of children) {
    const r = next(c, "report");
    c.send({ kind: "report" });
    const m = await r;
    latencies = latencies.concat(m.latencies);
    delivered += m.delivered;
    duplicates += m.duplicates;
    meshes = meshes.concat(m.meshes);
  }
  for (const c of children) c.send({ kind: "stop" });
  await Promise.all(children.map((c) => new Promise((resolve) => c.exitCode !== null ? resolve() : c.on("exit", resolve))));
  latencies.sort((x, y) => x - y);
  console.log(`js gossipsub_loopback_20 rate=${rate} p50_ms=${percentile(latencies, 0.5).toFixed(2)} ` +
              `p99_ms=${percentile(latencies, 0.99).toFixed(2)} ` +
              `duplicates_per_delivery=${(delivered ? duplicates / delivered : 0).toFixed(3)} ` +
              `equal_delay_duplicates=${equalDelayDuplicates(meshes).toFixed(3)} ` +
              `one_copy_per_link_duplicates=${oneCopyPerLinkDuplicates(meshes).toFixed(3)} ` +
              `delivered_share=${(delivered / (messages * (N - 1))).toFixed(4)}`);
}

if (process.argv[2] === "worker") {
  await worker();
} else {
  const rates = (process.argv[2] ?? "100,1000").split(",").map(Number);
  const messages = Number(process.argv[3] ?? 1000);
  const workers = Number(process.argv[4] ?? N);
  for (const rate of rates) await run(rate, messages, workers);
}
