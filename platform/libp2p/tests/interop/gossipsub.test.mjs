// Our gossipsub node among three js-libp2p gossipsub nodes (StrictSign,
// 10 MiB inbound frames), all with the gossip network's message id written
// here (SipHash-1-3 of the payload's length and bytes): messages published
// on either side arrive once on the other, an oversized publication is
// refused, and a message whose signature a raw js peer forged is dropped
// and not forwarded, while the genuine copy sent after it still arrives.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";

import { gossipsub } from "@chainsafe/libp2p-gossipsub";
import { RPC } from "@chainsafe/libp2p-gossipsub/message";
import { noise } from "@chainsafe/libp2p-noise";
import { yamux } from "@chainsafe/libp2p-yamux";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { identify } from "@libp2p/identify";
import { peerIdFromPrivateKey } from "@libp2p/peer-id";
import { tcp } from "@libp2p/tcp";
import { multiaddr } from "@multiformats/multiaddr";
import { createLibp2p } from "libp2p";

const SWARM_BIN = process.env.TESSARIL_LIBP2P_SWARM_PEER;
if (!SWARM_BIN) throw new Error("TESSARIL_LIBP2P_SWARM_PEER names the built swarm peer program");
const GOSSIP_BIN = path.join(path.dirname(SWARM_BIN), "tessaril_libp2p_gossip_peer");

const TOPIC = "/tessaril/blocks/1";
const MAX = 10485760;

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

/// The gossip network's id: SipHash-1-3 of u64le(len) ‖ data, big-endian.
function payloadId(msg) {
  const input = Buffer.alloc(8 + msg.data.length);
  input.writeBigUInt64LE(BigInt(msg.data.length), 0);
  Buffer.from(msg.data).copy(input, 8);
  const out = Buffer.alloc(8);
  out.writeBigUInt64BE(siphash13(input), 0);
  return new Uint8Array(out);
}

function varint(n) {
  const out = [];
  while (n >= 0x80) { out.push((n & 0x7f) | 0x80); n = Math.floor(n / 128); }
  out.push(n);
  return Buffer.from(out);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, f, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await f()) return;
    await sleep(50);
  }
  assert.fail(`timed out waiting for ${what}`);
}

function baseServices() {
  return { transports: [tcp()], connectionEncrypters: [noise()], streamMuxers: [yamux()] };
}

async function startJsGossip() {
  const node = await createLibp2p({
    privateKey: await generateKeyPair("Ed25519"),
    addresses: { listen: ["/ip4/127.0.0.1/tcp/0"] },
    ...baseServices(),
    services: {
      identify: identify(),
      pubsub: gossipsub({
        globalSignaturePolicy: "StrictSign",
        maxInboundDataLength: MAX,
        msgIdFn: payloadId,
        emitSelf: false,
        allowPublishToZeroTopicPeers: false,
      }),
    },
  });
  const received = [];
  node.services.pubsub.addEventListener("gossipsub:message", (e) => {
    received.push({ from: e.detail.propagationSource.toString(), msg: e.detail.msg });
  });
  node.services.pubsub.subscribe(TOPIC);
  return { node, received, address: node.getMultiaddrs()[0].toString() };
}

async function startOurs() {
  const child = spawn(GOSSIP_BIN, ["payload-id"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const rl = readline.createInterface({ input: child.stdout });
  const address = await new Promise((resolve, reject) => {
    rl.on("line", (line) => {
      lines.push(line);
      if (line.startsWith("listening ")) resolve(line.slice("listening ".length));
    });
    child.on("exit", (code) => reject(new Error(`gossip peer exited with ${code}`)));
  });
  const send = (cmd) => child.stdin.write(cmd + "\n");
  /// Sends a command and waits for the next line starting with `prefix`.
  const ask = async (cmd, prefix) => {
    const start = lines.length;
    send(cmd);
    let found;
    await until(`"${prefix}" after ${cmd.slice(0, 40)}`, () => {
      found = lines.slice(start).find((l) => l.startsWith(prefix));
      return found !== undefined;
    });
    return found;
  };
  return {
    address,
    lines,
    send,
    ask,
    peerId: address.split("/p2p/")[1],
    messages: () => lines.filter((l) => l.startsWith("msg ")).map((l) => {
      const [, topic, author, data, id, from] = l.split(" ");
      return { topic, author, data, id, from };
    }),
    stop: () => new Promise((resolve) => {
      child.on("exit", resolve);
      child.stdin.end();
    }),
  };
}

describe("gossipsub between our node and three js nodes", () => {
  let js = [];
  let ours;
  before(async () => {
    assert.equal(Buffer.from(payloadId({ data: new Uint8Array() })).toString("hex"), "bd60acb658c79e45");
    assert.equal(Buffer.from(payloadId({ data: Buffer.from("abc") })).toString("hex"), "4aa3e4b34416e6c9");
    ours = await startOurs();
    await ours.ask(`sub ${TOPIC}`, "subscribed-local");
    js = [await startJsGossip(), await startJsGossip(), await startJsGossip()];
    // Every js node dials us; the first two know each other as well.
    for (const j of js) await j.node.dial(multiaddr(ours.address));
    await js[0].node.dial(multiaddr(js[1].address));
    await until("our node to learn the js subscriptions", () =>
      js.every((j) => ours.lines.includes(`subscribed ${j.node.peerId.toString()} ${TOPIC}`)));
    await until("the js nodes to learn ours", () =>
      js.every((j) => j.node.services.pubsub.getSubscribers(TOPIC).some((p) => p.toString() === ours.peerId)));
    await until("our mesh to hold the js nodes", async () =>
      (await ours.ask(`mesh ${TOPIC}`, "mesh ")) === `mesh ${TOPIC} 3`);
  });
  after(async () => {
    for (const j of js) await j.node.stop();
    if (ours) await ours.stop();
  });

  test("a js publication reaches us once, with its author", async () => {
    const data = Buffer.from("from js 0");
    await js[0].node.services.pubsub.publish(TOPIC, data);
    const hex = data.toString("hex");
    await until("our node to get it", () => ours.messages().some((m) => m.data === hex));
    await sleep(1500);  // room for duplicates, which must not come
    const got = ours.messages().filter((m) => m.data === hex);
    assert.equal(got.length, 1);
    assert.equal(got[0].author, js[0].node.peerId.toString());
    assert.equal(got[0].id, Buffer.from(payloadId({ data })).toString("hex"));
    // js 2 hears it too (through us or the others), once.
    await until("js 2 to get it", () => js[2].received.some((r) => Buffer.from(r.msg.data).equals(data)));
    assert.equal(js[2].received.filter((r) => Buffer.from(r.msg.data).equals(data)).length, 1);
  });

  test("our publications reach every js node once", async () => {
    const sent = [];
    for (let k = 0; k < 5; k++) {
      const data = Buffer.from(`from ours ${k}`);
      const line = await ours.ask(`pub ${TOPIC} ${data.toString("hex")}`, "publish");
      assert.equal(line, `published ${Buffer.from(payloadId({ data })).toString("hex")}`);
      sent.push(data);
    }
    // A larger one, far beyond js's default 4 MiB reader.
    const big = Buffer.alloc(5 * 1024 * 1024, 0x61);
    assert.match(await ours.ask(`pubsize ${TOPIC} ${big.length}`, "publish"), /^published /);
    sent.push(big);
    for (const j of js) {
      await until("every message at a js node", () =>
        sent.every((d) => j.received.some((r) => Buffer.from(r.msg.data).equals(d))));
    }
    await sleep(1500);
    for (const j of js) {
      for (const d of sent) {
        const copies = j.received.filter((r) => Buffer.from(r.msg.data).equals(d));
        assert.equal(copies.length, 1);
        assert.equal(copies[0].msg.from.toString(), ours.peerId);
        assert.equal(copies[0].msg.type, "signed");
      }
    }
  });

  test("a message over the limit is refused at publish", async () => {
    const line = await ours.ask(`pubsize ${TOPIC} ${MAX}`, "publish");
    assert.match(line, /^publish-failed message too large: \d+ bytes, the limit is 10485760$/);
    // Publishing the same payload twice: a duplicate under this id.
    const data = Buffer.from("twice").toString("hex");
    assert.match(await ours.ask(`pub ${TOPIC} ${data}`, "publish"), /^published /);
    assert.equal(await ours.ask(`pub ${TOPIC} ${data}`, "publish"),
      "publish-failed duplicate message: already published or received");
  });

  test("a forged signature is dropped and not forwarded; the genuine copy still arrives", async () => {
    const key = await generateKeyPair("Ed25519");
    const raw = await createLibp2p({ privateKey: key, ...baseServices() });
    try {
      const conn = await raw.dial(multiaddr(ours.address));
      const author = peerIdFromPrivateKey(key);
      const data = Buffer.from("signed by the raw peer");
      const seqno = Buffer.alloc(8);
      seqno.writeBigUInt64BE(7n, 0);
      const unsigned = { from: author.toMultihash().bytes, data, seqno, topic: TOPIC };
      const payload = Buffer.concat([Buffer.from("libp2p-pubsub:"), RPC.Message.encode(unsigned)]);
      const signature = await key.sign(payload);
      const genuine = { ...unsigned, signature };
      // One forgery with other data, one with the genuine message's id (the
      // same payload) and a broken signature, as a suppression attempt would.
      const forged = { ...genuine, data: Buffer.from("signed by the raw peer!") };
      const forgedSameId = { ...genuine, signature: Buffer.from(signature).map((b, i) => (i === 0 ? b ^ 1 : b)) };
      const frame = (m) => {
        const rpc = RPC.encode({ subscriptions: [], messages: [m] });
        return Buffer.concat([varint(rpc.length), Buffer.from(rpc)]);
      };
      const stream = await conn.newStream("/meshsub/1.1.0");
      await stream.sink([frame(forged), frame(forgedSameId)]);
      await sleep(1500);
      assert.ok(!ours.messages().some((m) => m.author === author.toString()), "forgery delivered");
      for (const j of js)
        assert.ok(!j.received.some((r) => r.msg.from?.toString() === author.toString()), "forgery forwarded");

      const stream2 = await conn.newStream("/meshsub/1.1.0");
      await stream2.sink([frame(genuine)]);
      await until("the genuine message", () => ours.messages().some((m) => m.author === author.toString()));
      const got = ours.messages().filter((m) => m.author === author.toString());
      assert.equal(got.length, 1);
      assert.equal(got[0].data, data.toString("hex"));
      for (const j of js)
        await until("the genuine message at js", () =>
          j.received.some((r) => r.msg.from?.toString() === author.toString()));
    } finally {
      await raw.stop();
    }
  });
});
