// The pinned js gossipsub (@chainsafe/libp2p-gossipsub 14.1.2 on js-libp2p
// 2.x, the libp2p stack's interop packages) in the shape of the network
// task's BM_PublishToEvent, to set beside its figures: 4 and 10 nodes on
// the loopback, each dialling every earlier one; D 6, D_lo 4, D_hi 12,
// D_out 2, strict signing, flood publishing, a 1 s heartbeat, 5 MiB
// inbound frames; a 250-byte vote on "/consensus" and 1 MiB and 4 MiB
// (4194304-byte) parts on "/proposal_parts", 100 each, published by node 0
// one at a time, the next after every other node has it and the same gap
// as ours (10, 100, 200 ms). Each node runs in a process of its own, as js
// nodes are deployed (one event loop carrying all of them would be the
// bottleneck). Prints one line per size and node count:
//
//   js publish_to_event bytes=250 nodes=4 p50_us=... p99_us=... all_p50_us=... all_p99_us=...
//      duplicates_per_delivery=... deliveries=...
//
// p50/p99: from just before node 0's publish call to each other node's
// message event (CLOCK_MONOTONIC, shared by the processes); all_*: to the
// last node's. Duplicates: valid copies a node receives beyond its first,
// counted by the message-id function (which gossipsub calls for each copy
// once its signature checked out, and once for a node's own publish, not
// counted), over the deliveries. The message id is author and sequence
// number, cheap in js; a SeaHash in BigInt arithmetic over 4 MiB would cost
// js more than the network does.
//
//   node publish_latency.mjs [node counts, default 4,10] [sizes, default 250,1048576,4194304] [messages, default 100]

import { fork } from "node:child_process";
import { fileURLToPath } from "node:url";

const MIB = 1024 * 1024;
const TOPICS = ["/consensus", "/proposal_parts", "/liveness"];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const gapAfter = (size) => (size >= 4 * MIB ? 200 : size >= MIB ? 100 : 10);
const topicOf = (size) => (size >= MIB ? "/proposal_parts" : "/consensus");

async function worker() {
  const { gossipsub } = await import("@chainsafe/libp2p-gossipsub");
  const { noise } = await import("@chainsafe/libp2p-noise");
  const { yamux } = await import("@chainsafe/libp2p-yamux");
  const { generateKeyPair } = await import("@libp2p/crypto/keys");
  const { identify } = await import("@libp2p/identify");
  const { tcp } = await import("@libp2p/tcp");
  const { multiaddr } = await import("@multiformats/multiaddr");
  const { createLibp2p } = await import("libp2p");

  const send = (m) => process.send(m);
  const copies = new Map();  // message id -> copies seen (own publish included)
  const msgIdFn = (msg) => {
    const id = `${msg.from.toString()}/${msg.sequenceNumber}`;
    copies.set(id, (copies.get(id) ?? 0) + 1);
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
        D: 6, Dlo: 4, Dhi: 12, Dout: 2,
        heartbeatInterval: 1000,
        floodPublish: true,
        maxInboundDataLength: 5 * MIB,
        emitSelf: false,
        allowPublishToZeroTopicPeers: false,
        msgIdFn,
        // All nodes share 127.0.0.1; ours runs without scoring.
        scoreParams: { IPColocationFactorWeight: 0 },
      }),
    },
  });
  const pubsub = node.services.pubsub;
  pubsub.addEventListener("gossipsub:message", (e) => {
    const at = process.hrtime.bigint();
    const data = e.detail.msg.data;
    if (data.length < 8) return;
    const k = Number(Buffer.from(data.buffer, data.byteOffset, 8).readBigUInt64LE(0));
    send({ kind: "delivered", k, at: at.toString() });
  });
  for (const t of TOPICS) pubsub.subscribe(t);

  process.on("message", async (m) => {
    try {
      if (m.kind === "dial") {
        for (const a of m.addresses) await node.dial(multiaddr(a));
        send({ kind: "dialled" });
      } else if (m.kind === "peers") {
        send({ kind: "peers", connections: node.getConnections().length,
               subscribers: Math.min(...TOPICS.map((t) => pubsub.getSubscribers(t).length)) });
      } else if (m.kind === "publish") {
        const data = Buffer.alloc(m.size, 0x5a);
        data.writeBigUInt64LE(BigInt(m.k), 0);
        const at = process.hrtime.bigint();
        await pubsub.publish(m.topic, data);
        send({ kind: "published", k: m.k, at: at.toString() });
      } else if (m.kind === "report") {
        let duplicates = 0;
        for (const n of copies.values()) duplicates += n - 1;
        send({ kind: "report", duplicates });
      } else if (m.kind === "stop") {
        await node.stop();
        process.exit(0);
      }
    } catch (err) {
      send({ kind: "error", error: String(err?.stack ?? err) });
    }
  });
  // The driver's end of the channel gone (it failed): stop too.
  process.on("disconnect", () => process.exit(1));
  send({ kind: "started", address: `${node.getMultiaddrs()[0]}` });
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

function percentile(v, p) {
  if (v.length === 0) return 0;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * p))];
}

const children = [];
process.on("exit", () => { for (const c of children) if (c.exitCode === null) c.kill(); });

async function run(nodes, size, messages) {
  children.length = 0;
  const addresses = [];
  for (let i = 0; i < nodes; i++) {
    const c = fork(fileURLToPath(import.meta.url), ["worker"]);
    children.push(c);
    addresses.push((await next(c, "started")).address);
  }
  for (let i = 1; i < nodes; i++) {
    const done = next(children[i], "dialled");
    children[i].send({ kind: "dial", addresses: addresses.slice(0, i) });
    await done;
  }
  for (let ready = false, waited = 0; !ready; waited += 100) {
    if (waited > 30_000) throw new Error("the js nodes did not see each other's subscriptions within 30 s");
    ready = true;
    for (const c of children) {
      const p = next(c, "peers");
      c.send({ kind: "peers" });
      const { connections, subscribers } = await p;
      if (connections < nodes - 1 || subscribers < nodes - 1) ready = false;
    }
    if (!ready) await sleep(100);
  }
  await sleep(2500);  // two heartbeats: the meshes form

  const deliveries = new Map();  // k -> delivery instants (ns)
  let arrived = () => {};
  for (const c of children) {
    c.on("message", (m) => {
      if (m.kind !== "delivered") return;
      if (!deliveries.has(m.k)) deliveries.set(m.k, []);
      deliveries.get(m.k).push(BigInt(m.at));
      arrived();
    });
  }
  const perDelivery = [], toLast = [];
  const topic = topicOf(size);
  for (let k = 1; k <= messages; k++) {
    const all = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`message ${k} did not reach every node within 30 s`)), 30_000);
      arrived = () => {
        if ((deliveries.get(k)?.length ?? 0) >= nodes - 1) { clearTimeout(timer); resolve(); }
      };
    });
    const published = next(children[0], "published");
    children[0].send({ kind: "publish", k, size, topic });
    const start = BigInt((await published).at);
    await all;
    const us = deliveries.get(k).map((at) => Number(at - start) / 1e3);
    perDelivery.push(...us);
    toLast.push(Math.max(...us));
    await sleep(gapAfter(size));
  }
  await sleep(500);  // late copies
  let duplicates = 0;
  for (const c of children) {
    const r = next(c, "report");
    c.send({ kind: "report" });
    duplicates += (await r).duplicates;
  }
  for (const c of children) c.send({ kind: "stop" });
  await Promise.all(children.map((c) => new Promise((resolve) => (c.exitCode !== null ? resolve() : c.on("exit", resolve)))));
  const delivered = perDelivery.length;
  console.log(`js publish_to_event bytes=${size} nodes=${nodes} p50_us=${percentile(perDelivery, 0.5).toFixed(1)} ` +
              `p99_us=${percentile(perDelivery, 0.99).toFixed(1)} all_p50_us=${percentile(toLast, 0.5).toFixed(1)} ` +
              `all_p99_us=${percentile(toLast, 0.99).toFixed(1)} ` +
              `duplicates_per_delivery=${(delivered ? duplicates / delivered : 0).toFixed(3)} deliveries=${delivered}`);
}

if (process.argv[2] === "worker") {
  await worker();
} else {
  const counts = (process.argv[2] ?? "4,10").split(",").map(Number);
  const sizes = (process.argv[3] ?? `250,${MIB},${4 * MIB}`).split(",").map(Number);
  const messages = Number(process.argv[4] ?? 100);
  for (const nodes of counts) for (const size of sizes) await run(nodes, size, messages);
}
