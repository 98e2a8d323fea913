// A js-libp2p peer for the gossip network (TCP, Noise, Yamux, identify,
// gossipsub with strict signing and the network's message id), the sync
// protocol's framing, and the node's log.
//
//   const node = await startGossipNode();           // scripts/devnet, its p2p address and peer id
//   const js = await startJsPeer();                 // js.node, js.received, js.syncRequests
//   const conn = await js.node.dial(node.p2p);
//   const answer = await syncExchange(conn, cbor.encode("GetHead"));   // the answer's bytes

import fs from "node:fs";

import { gossipsub } from "@chainsafe/libp2p-gossipsub";
import { noise } from "@chainsafe/libp2p-noise";
import { yamux } from "@chainsafe/libp2p-yamux";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { identify } from "@libp2p/identify";
import { tcp } from "@libp2p/tcp";
import { multiaddr } from "@multiformats/multiaddr";
import { createLibp2p } from "libp2p";

import { startNode } from "../interop/harness.mjs";

export const BLOCKS_TOPIC = "/tessaril/blocks/1";
export const TXS_TOPIC = "/tessaril/txs/1";
export const SYNC = "/tessaril/sync/1";
export const MAX_FRAME = 10485760;
/// Raised from js's per-protocol 64 outbound streams.
export const STREAM_LIMITS = { maxInboundStreams: 1000, maxOutboundStreams: 1000 };

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, f, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await f()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// SipHash-1-3 under the all-zero key.
function siphash13(data) {
  const mask = (1n << 64n) - 1n;
  const rotl = (x, b) => ((x << BigInt(b)) | (x >> BigInt(64 - b))) & mask;
  let v0 = 0x736f6d6570736575n, v1 = 0x646f72616e646f6dn, v2 = 0x6c7967656e657261n, v3 = 0x7465646279746573n;
  const round = () => {
    v0 = (v0 + v1) & mask; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 = (v2 + v3) & mask; v3 = rotl(v3, 16); v3 ^= v2;
    v0 = (v0 + v3) & mask; v3 = rotl(v3, 21); v3 ^= v0;
    v2 = (v2 + v1) & mask; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const len = data.length;
  const full = len - (len % 8);
  for (let i = 0; i < full; i += 8) {
    let m = 0n;
    for (let j = 7; j >= 0; j--) m = (m << 8n) | BigInt(data[i + j]);
    v3 ^= m; round(); v0 ^= m;
  }
  let b = BigInt(len & 0xff) << 56n;
  for (let j = (len % 8) - 1; j >= 0; j--) b |= BigInt(data[full + j]) << BigInt(8 * j);
  v3 ^= b; round(); v0 ^= b;
  v2 ^= 0xffn; round(); round(); round();
  return (v0 ^ v1 ^ v2 ^ v3) & mask;
}

/// The gossip message id of a payload: SipHash-1-3 of u64le(len) ‖ data, big-endian.
export function payloadId(data) {
  const input = Buffer.alloc(8 + data.length);
  input.writeBigUInt64LE(BigInt(data.length), 0);
  Buffer.from(data).copy(input, 8);
  const out = Buffer.alloc(8);
  out.writeBigUInt64BE(siphash13(input), 0);
  return new Uint8Array(out);
}

export function varint(n) {
  const out = [];
  while (n >= 0x80) { out.push((n & 0x7f) | 0x80); n = Math.floor(n / 128); }
  out.push(n);
  return Buffer.from(out);
}

/// A js peer on both topics. It answers the node's sync requests with a
/// head of 0 and records them.
export async function startJsPeer() {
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
        maxInboundDataLength: MAX_FRAME,
        msgIdFn: (msg) => payloadId(msg.data),
        emitSelf: false,
        allowPublishToZeroTopicPeers: false,
      }),
    },
  });
  const received = [];
  node.services.pubsub.addEventListener("gossipsub:message", (e) => {
    received.push({ topic: e.detail.msg.topic, text: Buffer.from(e.detail.msg.data).toString("utf8") });
  });
  node.services.pubsub.subscribe(BLOCKS_TOPIC);
  node.services.pubsub.subscribe(TXS_TOPIC);
  const syncRequests = [];
  await node.handle(SYNC, async ({ stream }) => {
    const body = await readAll(stream.source);
    syncRequests.push(body);
    await stream.sink([Buffer.from([0xa1, 0x64, ...Buffer.from("Head"), 0xa1, 0x66, ...Buffer.from("number"), 0x00])]);
  }, STREAM_LIMITS);
  return { node, received, syncRequests };
}

export async function readAll(source) {
  const chunks = [];
  for await (const chunk of source) chunks.push(Buffer.from(chunk.subarray()));
  return Buffer.concat(chunks);
}

/// One sync exchange on a new stream of `conn`: the body, our side closed,
/// the answer read to its end. Rejects when the node resets the stream.
export async function syncExchange(conn, body) {
  const stream = await conn.newStream(SYNC, STREAM_LIMITS);
  const reading = readAll(stream.source);
  await stream.sink([body]);
  return reading;
}

/// A devnet node whose gossip network logs at debug; its p2p address
/// (with /p2p/) and peer id once it listens.
export async function startGossipNode() {
  process.env.TESSARIL_LOG = "info,tessaril=debug,tessaril_p2p=debug";
  process.env.NO_COLOR = "1";
  const node = await startNode();
  const log = () => fs.readFileSync(node.logPath, "utf8");
  let listen, peer;
  await until("the node's gossip address", () => {
    const text = log();
    listen = text.match(/p2p listening on (\/ip4\/127\.0\.0\.1\/tcp\/\d+)/)?.[1];
    peer = text.match(/local peer id: (\S+)/)?.[1];
    return listen && peer;
  }, 30000);
  return { ...node, log, peerId: peer, p2p: multiaddr(`${listen}/p2p/${peer}`) };
}

/// The node's log lines from character `from` on that are warnings or errors.
export function loudLines(text, from = 0) {
  return text.slice(from).split("\n").filter((l) => /\b(WARN|ERROR)\b/.test(l));
}
