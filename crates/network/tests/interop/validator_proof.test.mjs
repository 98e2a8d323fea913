// Validator proofs against js-libp2p: a js node with a raw handler for the
// proof protocol, framing with it-length-prefixed (unsigned varint), and our
// proof peer program. Good frames from js are read; bad ones close the
// connection; our proof reaches js once per first connection, whichever
// side dials.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import readline from "node:readline";
import { after, describe, test } from "node:test";

import { noise } from "@chainsafe/libp2p-noise";
import { yamux } from "@chainsafe/libp2p-yamux";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { tcp } from "@libp2p/tcp";
import { multiaddr } from "@multiformats/multiaddr";
import * as lp from "it-length-prefixed";
import { createLibp2p } from "libp2p";

const BIN = process.env.TESSARIL_VALIDATOR_PROOF_PEER;
if (!BIN) throw new Error("TESSARIL_VALIDATOR_PROOF_PEER names the built proof peer program");
const PROTOCOL = "/rarodadezuva-validator-proof/v1";

function ours(args) {
  const child = spawn(BIN, args, { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(line);
    for (const w of [...waiters]) if (w.match(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
  });
  const waitFor = (match, ms = 15000) => new Promise((resolve, reject) => {
    const found = lines.find(match);
    if (found) return resolve(found);
    const timer = setTimeout(() => reject(new Error(`no line matching ${match} in:\n${lines.join("\n")}`)), ms);
    waiters.push({ match, resolve: (l) => { clearTimeout(timer); resolve(l); } });
  });
  return {
    lines, waitFor,
    stop: () => new Promise((resolve) => { child.on("exit", resolve); child.stdin.end(); }),
  };
}

async function js() {
  const node = await createLibp2p({
    privateKey: await generateKeyPair("Ed25519"),
    addresses: { listen: ["/ip4/127.0.0.1/tcp/0"] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
  });
  const received = [];
  await node.handle(PROTOCOL, async ({ stream, connection }) => {
    for await (const frame of lp.decode(stream.source, { maxDataLength: 1024 })) {
      received.push({ peer: connection.remotePeer.toString(), length: frame.byteLength });
      break;  // one frame per stream
    }
  });
  return { node, received };
}

function bytes(n) {
  return Uint8Array.from({ length: n }, (_, i) => (i * 13 + 5) & 0xff);
}

async function send(conn, chunks) {
  const stream = await conn.newStream(PROTOCOL);
  await stream.sink(chunks);
}

const wait = (ms) => new Promise((r) => setTimeout(r, ms));

describe("validator proofs with js-libp2p", () => {
  const cleanup = [];
  after(async () => { for (const c of cleanup) await c(); });

  test("js frames of 1024 and 0 bytes are read; a node without a proof still reads", async () => {
    const peer = ours(["listen"]);
    cleanup.push(peer.stop);
    const addr = (await peer.waitFor((l) => l.startsWith("listening "))).slice("listening ".length);
    for (const n of [1024, 0]) {
      const j = await js();
      cleanup.push(() => j.node.stop());
      const conn = await j.node.dial(multiaddr(addr));
      await send(conn, [lp.encode.single(bytes(n)).subarray()]);
      await peer.waitFor((l) => l === `received ${j.node.peerId.toString()} ${n}`);
    }
    assert.ok(!peer.lines.some((l) => l.startsWith("closed ")), peer.lines.join("\n"));
    assert.ok(!peer.lines.some((l) => l.startsWith("sent ")), "no proof of its own, none sent");
  });

  const bad = [
    { name: "1025 bytes", chunks: () => [lp.encode.single(bytes(1025)).subarray()] },
    { name: "half a frame", chunks: () => [lp.encode.single(bytes(100)).subarray().subarray(0, 51)] },
    { name: "an empty stream", chunks: () => [] },
    { name: "silence for 5 s", silent: true },
    { name: "a second proof", second: true },
  ];
  for (const c of bad) {
    test(`${c.name} closes the connection`, async () => {
      const peer = ours(["listen"]);
      cleanup.push(peer.stop);
      const addr = (await peer.waitFor((l) => l.startsWith("listening "))).slice("listening ".length);
      const j = await js();
      cleanup.push(() => j.node.stop());
      const conn = await j.node.dial(multiaddr(addr));
      const id = j.node.peerId.toString();
      if (c.silent) {
        await conn.newStream(PROTOCOL);  // opened, never written
      } else if (c.second) {
        await send(conn, [lp.encode.single(bytes(3)).subarray()]);
        await peer.waitFor((l) => l === `received ${id} 3`);
        await send(conn, [lp.encode.single(bytes(3)).subarray()]);
      } else {
        await send(conn, c.chunks());
      }
      await peer.waitFor((l) => l === `closed ${id} 0`, 12000);
      await wait(100);
      assert.equal(conn.status, "closed");
    });
  }

  test("our proof reaches js once per first connection, from either side", async () => {
    // js dials us.
    const listener = ours(["listen", "700"]);
    cleanup.push(listener.stop);
    const addr = (await listener.waitFor((l) => l.startsWith("listening "))).slice("listening ".length);
    const a = await js();
    cleanup.push(() => a.node.stop());
    await a.node.dial(multiaddr(addr));
    await listener.waitFor((l) => l === `sent ${a.node.peerId.toString()}`);
    await wait(300);
    assert.deepEqual(a.received.map((r) => r.length), [700]);

    // We dial js.
    const b = await js();
    cleanup.push(() => b.node.stop());
    const target = `${b.node.getMultiaddrs()[0].toString()}`;
    const dialer = ours(["dial", target, "1024"]);
    cleanup.push(dialer.stop);
    await dialer.waitFor((l) => l === `sent ${b.node.peerId.toString()}`);
    await wait(300);
    assert.deepEqual(b.received.map((r) => r.length), [1024]);
  });
});
