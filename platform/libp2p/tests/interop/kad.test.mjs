// Kademlia against js-libp2p's kad-dht: js finds a peer through our
// server, we find js peers through js (bootstrap and FIND_NODE), our
// client-mode node neither announces nor accepts the protocol. Then a js
// raw-stream peer speaking broadcast frames, as a regression test of how
// we read and write them.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { noise } from "@chainsafe/libp2p-noise";
import { yamux } from "@chainsafe/libp2p-yamux";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { identify } from "@libp2p/identify";
import { tcp } from "@libp2p/tcp";
import { multiaddr } from "@multiformats/multiaddr";
import { createLibp2p } from "libp2p";

import { KAD, dialAndIdentify, startJsDhtPeer, startOurKadNode, until } from "./peers.mjs";

const BROADCAST = "/ax/broadcast/1.0.0";

describe("Kademlia with js-libp2p", () => {
  const started = [];
  const js = async () => {
    const p = await startJsDhtPeer();
    started.push(() => p.node.stop());
    return p;
  };
  const ours = async (mode) => {
    const p = await startOurKadNode(mode);
    started.push(() => p.stop());
    return p;
  };
  after(async () => {
    for (const stop of started.reverse()) await stop();
  });

  test("js finds a peer through our server", async () => {
    const server = await ours("server");
    const b = await js(), c = await js();
    server.send(`add ${c.address}`);
    await server.waitFor(/^added \S+ success$/);

    const { id } = await dialAndIdentify(b.node, server.address);
    assert.ok(id.protocols.includes(KAD), "a server announces the protocol");
    await until(() => b.node.services.dht.routingTable.size >= 1);

    let found;
    for await (const ev of b.node.services.dht.findPeer(c.node.peerId)) {
      if (ev.name === "FINAL_PEER") {
        found = ev.peer;
        break;
      }
    }
    assert.ok(found, "js found the peer");
    assert.equal(found.id.toString(), c.node.peerId.toString());
    assert.ok(found.multiaddrs.map(String).includes(c.address.split("/p2p/")[0]), found.multiaddrs.join());
  });

  test("we find js peers through js: bootstrap, then FIND_NODE", async () => {
    const b = await js(), c = await js();
    await b.node.dial(multiaddr(c.address));
    await until(() => b.node.services.dht.routingTable.size >= 1 && c.node.services.dht.routingTable.size >= 1);

    const client = await ours("client");
    client.send(`add ${b.address}`);
    await client.waitFor(/^added \S+ success$/);
    // The first entry starts a bootstrap: a self lookup, then farther buckets.
    const last = await client.waitFor(/^bootstrap step=\d+ last=1 /);
    assert.match(last, / ok /, client.lines.join("\n"));
    const steps = client.lines.filter((l) => l.startsWith("bootstrap "));
    steps.forEach((l, i) => assert.match(l, new RegExp(`^bootstrap step=${i + 1} last=${i === steps.length - 1 ? 1 : 0} ok `)));
    assert.match(steps[0], new RegExp(` ok ${client.peerId} remaining=${steps.length - 1}$`));

    client.send(`find ${c.node.peerId}`);
    const closest = (await client.waitFor(/^closest/)).split(" ").slice(1);
    assert.ok(closest.includes(c.node.peerId.toString()), closest.join());
    assert.ok(closest.includes(b.node.peerId.toString()), closest.join());
  });

  test("our client-mode node is not announced and refuses Kademlia streams", async () => {
    const client = await ours("client");
    const b = await js();
    const { conn, id } = await dialAndIdentify(b.node, client.address);
    assert.ok(!id.protocols.includes(KAD), id.protocols.join());
    assert.ok(id.protocols.includes(BROADCAST), id.protocols.join());
    await assert.rejects(conn.newStream(KAD));
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(b.node.services.dht.routingTable.size, 0, "js keeps no client in its table");
  });
});

describe("broadcast frames from a js raw-stream peer", () => {
  let ours, node;
  const received = [];
  before(async () => {
    ours = await startOurKadNode("server");
    node = await createLibp2p({
      privateKey: await generateKeyPair("Ed25519"),
      addresses: { listen: ["/ip4/127.0.0.1/tcp/0"] },
      transports: [tcp()],
      connectionEncrypters: [noise()],
      streamMuxers: [yamux()],
      services: { identify: identify() },
    });
    await node.handle(BROADCAST, async ({ stream }) => {
      const chunks = [];
      for await (const chunk of stream.source) chunks.push(chunk.subarray());
      received.push(Buffer.concat(chunks).toString("hex"));
      await stream.close();
    });
  });
  after(async () => {
    await node.stop();
    await ours.stop();
  });

  const send = async (conn, hex) => {
    const stream = await conn.newStream(BROADCAST);
    try {
      await stream.sink([Buffer.from(hex, "hex")]);
      await stream.close();
    } catch {
      // a refused frame resets the stream
    }
  };

  test("reads, refuses and writes the frames", async () => {
    ours.send("subscribe /sync");
    await ours.waitFor(/^subscribed \/sync$/);
    const conn = await node.dial(multiaddr(ours.address));
    const js = node.peerId.toString();
    // Our topics, announced on the first connection: Subscribe "/sync".
    await until(() => received.length === 1);
    assert.equal(received[0], "06142f73796e63");

    await send(conn, "040c2f6a73");                    // Subscribe "/js"
    await ours.waitFor(new RegExp(`^bsub ${js} /js$`));
    await send(conn, "0203ff");                        // kind 3
    await send(conn, "02142f");                        // a 5-byte topic in a 2-byte frame
    await send(conn, "00");                            // empty
    await send(conn, "8180800200");                    // 4 MiB + 1, past the limit
    await send(conn, "08152f73796e636869");            // a broadcast of "hi" on "/sync"
    await ours.waitFor(new RegExp(`^bmsg ${js} /sync hi$`));
    assert.deepEqual(ours.lines.filter((l) => /^b(sub|unsub|msg) /.test(l)), [`bsub ${js} /js`, `bmsg ${js} /sync hi`]);

    ours.send("broadcast /js hello");
    await until(() => received.length === 2);
    assert.equal(received[1], "090d2f6a7368656c6c6f");

    await send(conn, "040e2f6a73");                    // Unsubscribe "/js"
    await ours.waitFor(new RegExp(`^bunsub ${js} /js$`));
    ours.send("broadcast /js again");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(received.length, 2, "nothing for a topic the peer left");
  });
});
