// Our consensus network against a js-libp2p gossipsub peer (the stack's
// pinned 2.x packages with @chainsafe/libp2p-gossipsub 14.1.2): StrictSign,
// our SeaHash message id, D 6, D_lo 4, D_hi 12, D_out 2, the consensus
// protocol version in identify and the agent "moniker=js1". It joins the
// three consensus meshes, its row and mesh series appear in our metrics,
// what it publishes reaches our network task as a message from it, and
// what we publish reaches it. A js node with its default protocol version
// never counts as connected for us, yet its close is reported.
//
// js identify refuses our identify message (it carries a signed peer record
// in the form our node sends), so js would not learn our protocols from it:
// the test records them in the js peer store before dialling. That is a
// work-around on the js side only.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import readline from "node:readline";
import { after, describe, test } from "node:test";

import { gossipsub } from "@chainsafe/libp2p-gossipsub";
import { noise } from "@chainsafe/libp2p-noise";
import { yamux } from "@chainsafe/libp2p-yamux";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { identify } from "@libp2p/identify";
import { peerIdFromString } from "@libp2p/peer-id";
import { tcp } from "@libp2p/tcp";
import { multiaddr } from "@multiformats/multiaddr";
import { createLibp2p } from "libp2p";

const BIN = process.env.TESSARIL_CONSENSUS_PEER;
if (!BIN) throw new Error("TESSARIL_CONSENSUS_PEER names the built consensus peer program");
const VERSION = "/rarodadezuva-core-consensus/v1beta1";
const TOPICS = ["/consensus", "/proposal_parts", "/liveness"];
const MIB = 1024 * 1024;

// ---------------------------------------------------------------- SeaHash message id

const M64 = (1n << 64n) - 1n;
const SEEDS = [0x16f11fe89b0d677cn, 0xb480a793d8e6c86cn, 0x6fe2e5aaf078ebc9n, 0x14f994a4c5259381n];
const MUL = 0x6eed0e9da4d94a4fn;
function diffuse(x) {
  x = (x * MUL) & M64;
  x ^= (x >> 32n) >> (x >> 60n);
  return (x * MUL) & M64;
}
function seahash(bytes) {
  const lanes = [...SEEDS];
  const words = Math.ceil(bytes.length / 8);
  for (let w = 0; w < words; ++w) {
    let word = 0n;
    for (let i = 0; i < 8 && w * 8 + i < bytes.length; ++i) word |= BigInt(bytes[w * 8 + i]) << BigInt(8 * i);
    const mixed = diffuse(lanes[0] ^ word);
    lanes.shift();
    lanes.push(mixed);
  }
  return diffuse(lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3] ^ BigInt(bytes.length));
}
function u64(n) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(n));
  return b;
}
/// The network's id: the author's multihash parts, the data, the sequence number, the topic.
function messageId(msg) {
  const parts = [];
  if (msg.from) {
    const mh = msg.from.toMultihash();
    parts.push(u64(1), u64(mh.code), u64(mh.size), Buffer.from(mh.digest));
  } else {
    parts.push(u64(0));
  }
  parts.push(u64(msg.data.length), Buffer.from(msg.data));
  if (msg.sequenceNumber !== undefined) parts.push(u64(1), u64(msg.sequenceNumber));
  else parts.push(u64(0));
  parts.push(Buffer.from(msg.topic), Buffer.from([0xff]));
  const out = Buffer.alloc(8);
  out.writeBigUInt64BE(seahash(Buffer.concat(parts)));
  return new Uint8Array(out);
}

// ---------------------------------------------------------------- the two sides

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, f, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await f()) return;
    await sleep(50);
  }
  assert.fail(`timed out waiting for ${what}`);
}

async function startOurs(seed) {
  const child = spawn(BIN, [String(seed)], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on("line", (l) => lines.push(l));
  await until("our listen address", () => lines.some((l) => l.startsWith("listening ")));
  const address = lines.find((l) => l.startsWith("listening ")).slice("listening ".length);
  const ask = async (cmd, prefix) => {
    const start = lines.length;
    child.stdin.write(cmd + "\n");
    let found;
    await until(`"${prefix}" after ${cmd}`, () => (found = lines.slice(start).find((l) => l.startsWith(prefix))));
    return found;
  };
  const metrics = async () => {
    const start = lines.length;
    child.stdin.write("metrics\n");
    await until("metrics", () => lines.slice(start).includes("metrics-end"));
    return lines.slice(start).filter((l) => l.startsWith("metric ")).map((l) => l.slice(7));
  };
  return {
    address, lines, ask, metrics, peerId: address.split("/p2p/")[1],
    stop: () => new Promise((resolve) => { child.on("exit", resolve); child.stdin.end(); }),
  };
}

async function startJs({ consensusVersion }) {
  const node = await createLibp2p({
    privateKey: await generateKeyPair("Ed25519"),
    addresses: { listen: ["/ip4/127.0.0.1/tcp/0"] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify(),
      pubsub: gossipsub({
        globalSignaturePolicy: "StrictSign",
        msgIdFn: messageId,
        D: 6, Dlo: 4, Dhi: 12, Dout: 2,
        maxInboundDataLength: 5 * MIB,
        emitSelf: false,
        allowPublishToZeroTopicPeers: false,
      }),
    },
  });
  if (consensusVersion) node.services.identify.host.protocolVersion = VERSION;
  node.services.identify.host.agentVersion = "moniker=js1";
  const received = [];
  node.services.pubsub.addEventListener("gossipsub:message", (e) => {
    received.push({ topic: e.detail.msg.topic, from: e.detail.msg.from.toString(), size: e.detail.msg.data.length,
                    first: e.detail.msg.data[0] });
  });
  for (const t of TOPICS) node.services.pubsub.subscribe(t);
  node.received = received;
  return node;
}

async function dialOurs(node, ours) {
  await node.peerStore.merge(peerIdFromString(ours.peerId), {
    protocols: ["/meshsub/1.2.0", "/meshsub/1.1.0", "/meshsub/1.0.0"],
    multiaddrs: [multiaddr(ours.address.split("/p2p/")[0])],
  });
  await node.dial(multiaddr(ours.address));
}

describe("the consensus network with a js-libp2p gossipsub peer", () => {
  const cleanup = [];
  after(async () => { for (const c of cleanup.reverse()) await c(); });

  test("js joins the meshes and messages go both ways", async () => {
    // SeaHash's published value, so the js side's ids are the network's.
    assert.equal(seahash(Buffer.from("to be or not to be")), 1988685042348123509n);
    const ours = await startOurs(1);
    cleanup.push(ours.stop);
    const js = await startJs({ consensusVersion: true });
    cleanup.push(() => js.stop());
    const jsId = js.peerId.toString();
    await dialOurs(js, ours);
    await until("PeerConnected for js", () => ours.lines.includes(`connected ${jsId}`));
    await until("our node in js's three meshes", () =>
      TOPICS.every((t) => js.services.pubsub.getMeshPeers(t).map(String).includes(ours.peerId)));

    // Its row and its mesh series.
    await until("js's mesh series in our metrics", async () => {
      const m = await ours.metrics();
      return TOPICS.every((t) => m.some((l) => l.startsWith("rarodadezuva_network_peer_mesh_membership{") &&
                                               l.includes('moniker="js1"') && l.includes(`"${t}"`)));
    });
    const m = await ours.metrics();
    assert.ok(m.some((l) => l.startsWith("rarodadezuva_network_discovered_peers{") && l.includes('moniker="js1"')));

    // js to us: the author is js.
    await js.services.pubsub.publish("/consensus", Buffer.alloc(250, 0x21));
    await until("js's vote at our node", () =>
      ours.lines.some((l) => l.startsWith(`message Consensus ${jsId} 250 2121`)));

    // Us to js: a vote-sized message and a 1 MiB part, each from us.
    await ours.ask("publish Consensus 250 66", "ok");
    await ours.ask(`publish ProposalParts ${MIB} 77`, "ok");
    await until("our messages at js", () =>
      js.received.some((r) => r.topic === "/consensus" && r.size === 250 && r.first === 66) &&
      js.received.some((r) => r.topic === "/proposal_parts" && r.size === MIB && r.first === 77));
    for (const r of js.received) assert.equal(r.from, ours.peerId);
  });

  test("a js node with its default protocol version never counts as connected", async () => {
    const ours = await startOurs(2);
    cleanup.push(ours.stop);
    const js = await startJs({ consensusVersion: false });
    const jsId = js.peerId.toString();
    await dialOurs(js, ours);
    await sleep(1500);
    assert.ok(!ours.lines.includes(`connected ${jsId}`));
    await js.stop();
    await until("PeerDisconnected for js", () => ours.lines.includes(`disconnected ${jsId}`));
  });
});
