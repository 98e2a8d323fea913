// The pinned js gossipsub in the shapes of bench/p2p's propagation
// benchmark, to set beside its figures: 5 nodes, each in a process of its
// own, as a line (each dials the next) and as a full mesh; strict signing,
// the network's message id, 10 MiB frames. After the first heartbeat the
// first node publishes 40 payloads of each size one at a time; a sample is
// the time from its publish to another node's delivery (CLOCK_MONOTONIC,
// shared by the processes) over that node's hop count. Prints one line per
// shape and size:
//
//   js line5 size=1024 p50_us=... p99_us=... samples=160
//
//   node bench_propagation.mjs
// (js nodes do not decode the payload; ours decode the block JSON before
// their event.)

import { fork } from "node:child_process";
import { fileURLToPath } from "node:url";

const NODES = 5;
const MESSAGES = 40;
const SIZES = [1024, 100 * 1024, 1024 * 1024];
const TOPIC = "/tessaril/blocks/1";
const now = () => process.hrtime.bigint();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function child() {
  const { startJsPeer } = await import("./peers.mjs");
  const { multiaddr } = await import("@multiformats/multiaddr");
  const peer = await startJsPeer();
  const id = peer.node.peerId.toString();
  peer.node.services.pubsub.addEventListener("gossipsub:message", (e) => {
    const at = now();
    const n = e.detail.msg.data[0] * 256 + e.detail.msg.data[1];
    process.send({ arrival: n, at: at.toString() });
  });
  process.on("message", async (m) => {
    if (m.dial) {
      for (const a of m.dial) await peer.node.dial(multiaddr(a));
      process.send({ dialled: true });
    } else if (m.publish) {
      const data = Buffer.alloc(m.size, 0x5a);
      data[0] = m.publish >> 8;
      data[1] = m.publish & 0xff;
      const at = now();
      await peer.node.services.pubsub.publish(TOPIC, data);
      process.send({ published: m.publish, at: at.toString() });
    } else if (m.stop) {
      await peer.node.stop();
      process.exit(0);
    }
  });
  process.send({ address: `${peer.node.getMultiaddrs()[0]}`, id });
}

function percentile(v, p) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor(p * (s.length - 1))] ?? 0;
}

async function run(shape) {
  const kids = [];
  for (let i = 0; i < NODES; i++) {
    const k = fork(fileURLToPath(import.meta.url), ["child"]);
    const inbox = [];
    let wake = () => {};
    k.on("message", (m) => { inbox.push(m); wake(); });
    const next = async (f) => {
      for (;;) {
        const i = inbox.findIndex(f);
        if (i >= 0) return inbox.splice(i, 1)[0];
        await new Promise((r) => { wake = r; });
      }
    };
    kids.push({ k, next, inbox });
  }
  const addrs = [];
  for (const kid of kids) addrs.push((await kid.next((m) => m.address)).address);
  for (let i = 0; i < NODES; i++) {
    const dial = [];
    for (let j = i + 1; j < NODES; j++) if (shape === "mesh5" || j === i + 1) dial.push(addrs[j]);
    kids[i].k.send({ dial });
    await kids[i].next((m) => m.dialled);
  }
  await sleep(7500);  // the first heartbeat forms the meshes
  const hops = (i) => (shape === "line5" ? i : 1);
  let number = 0;
  for (const size of SIZES) {
    const samples = [];
    for (let m = 0; m < MESSAGES; m++) {
      number++;
      kids[0].k.send({ publish: number, size });
      const sent = BigInt((await kids[0].next((x) => x.published === number)).at);
      for (let i = 1; i < NODES; i++) {
        const got = BigInt((await kids[i].next((x) => x.arrival === number)).at);
        samples.push(Number(got - sent) / 1000 / hops(i));
      }
    }
    console.log(`js ${shape} size=${size} p50_us=${percentile(samples, 0.5).toFixed(0)} ` +
      `p99_us=${percentile(samples, 0.99).toFixed(0)} samples=${samples.length}`);
  }
  for (const kid of kids) kid.k.send({ stop: true });
  await sleep(500);
}

if (process.argv[2] === "child") {
  await child();
} else {
  await run("line5");
  await run("mesh5");
  process.exit(0);
}
