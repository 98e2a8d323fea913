// TCP + Noise + Yamux between js-libp2p and our stack, in both directions:
// connecting, a 10 MiB echo, 100 streams at once, the stream limit, and our
// dial that reaches another peer than the /p2p/ part names.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { generateKeyPair } from "@libp2p/crypto/keys";
import { peerIdFromPrivateKey } from "@libp2p/peer-id";
import { multiaddr } from "@multiformats/multiaddr";

import { STREAM_LIMITS, ECHO, echo, randomBytes, runOurDial, startJsPeer, startOurListener } from "./peers.mjs";

const TEN_MIB = 10 * 1024 * 1024;

async function otherPeerId() {
  return peerIdFromPrivateKey(await generateKeyPair("Ed25519")).toString();
}

describe("js dials us", () => {
  let js, ours;
  before(async () => {
    js = await startJsPeer();
    ours = await startOurListener();
  });
  after(async () => {
    await js.node.stop();
    await ours.stop();
  });

  test("connects and both sides know the other's peer id", async () => {
    const conn = await js.node.dial(multiaddr(ours.address));
    assert.equal(conn.remotePeer.toString(), ours.address.split("/p2p/")[1]);
    assert.equal(conn.encryption, "/noise");
    assert.equal(conn.multiplexer, "/yamux/1.0.0");
    const back = await echo(conn, randomBytes(16));
    assert.equal(back.length, 16);
    assert.ok(ours.lines.includes(`inbound ok ${js.node.peerId.toString()}`), ours.lines.join("\n"));
  });

  test("echoes 10 MiB on one stream", async () => {
    const conn = await js.node.dial(multiaddr(ours.address));
    const data = randomBytes(TEN_MIB, 3);
    const back = await echo(conn, data);
    assert.ok(Buffer.from(data).equals(back), `echo of ${back.length} bytes differs`);
  });

  test("runs 100 streams at once", async () => {
    const conn = await js.node.dial(multiaddr(ours.address));
    const sent = Array.from({ length: 100 }, (_, i) => randomBytes(64 * 1024 + i, i + 10));
    const back = await Promise.all(sent.map((d) => echo(conn, d)));
    back.forEach((b, i) => assert.ok(Buffer.from(sent[i]).equals(b), `stream ${i} differs`));
  });

  test("resets the 513th open stream and keeps the connection", async () => {
    const conn = await js.node.dial(multiaddr(ours.address));
    const open = [];
    for (let i = 0; i < 512; i++) open.push(await conn.newStream(ECHO, STREAM_LIMITS));
    await assert.rejects(async () => {
      const s = await conn.newStream(ECHO, STREAM_LIMITS);
      // Should negotiation have been optimistic, the reset shows on reading.
      for await (const _ of s.source) { /* nothing arrives */ }
      await s.sink([new Uint8Array([1])]);
    }, (err) => {
      assert.match(`${err.name} ${err.message}`, /reset/i);
      return true;
    });
    for (const s of open) s.abort(new Error("done"));
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(conn.status, "open");
    const back = await echo(conn, randomBytes(100));
    assert.equal(back.length, 100);
  });
});

describe("we dial js", () => {
  let js;
  before(async () => {
    js = await startJsPeer();
  });
  after(async () => {
    await js.node.stop();
  });
  // js reports its listen address with its /p2p/ part.
  const bare = () => js.address.split("/p2p/")[0];
  const withId = () => `${bare()}/p2p/${js.node.peerId.toString()}`;

  test("echoes 10 MiB on one stream", async () => {
    const r = await runOurDial(withId(), ["echo", String(TEN_MIB)]);
    assert.deepEqual(r, { code: 0, out: "ok" });
  });

  test("runs 100 streams at once", async () => {
    const r = await runOurDial(withId(), ["many", "100", String(64 * 1024)]);
    assert.deepEqual(r, { code: 0, out: "ok" });
  });

  test("a dial naming another peer id fails with wrong peer id", async () => {
    const r = await runOurDial(`${bare()}/p2p/${await otherPeerId()}`, ["echo", "10"]);
    assert.deepEqual(r, { code: 1, out: "error wrong peer id" });
  });
});
