// QUIC v1 with the libp2p TLS handshake between js-libp2p's QUIC transport
// and ours, in both directions: each side learns the other's peer id from
// its certificate, streams are negotiated with multistream-select and echo
// their bytes. Our dial that names another peer id fails "wrong peer id";
// js's own dialler does not check the id it named (see below).

import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";

import { quic } from "@chainsafe/libp2p-quic";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { peerIdFromPrivateKey } from "@libp2p/peer-id";
import { multiaddr } from "@multiformats/multiaddr";
import { createLibp2p } from "libp2p";

const ECHO = "/echo/1.0.0";
const STREAM_LIMITS = { maxInboundStreams: 1000, maxOutboundStreams: 1000 };
const TEN_MIB = 10 * 1024 * 1024;

const PEER_BIN = process.env.TESSARIL_LIBP2P_QUIC_PEER;
if (!PEER_BIN) throw new Error("TESSARIL_LIBP2P_QUIC_PEER names the built QUIC peer program");

async function startJsPeer() {
  const node = await createLibp2p({
    privateKey: await generateKeyPair("Ed25519"),
    addresses: { listen: ["/ip4/127.0.0.1/udp/0/quic-v1"] },
    transports: [quic()],
  });
  await node.handle(ECHO, ({ stream }) => {
    stream.sink(stream.source).catch(() => stream.abort(new Error("echo failed")));
  }, STREAM_LIMITS);
  const address = node.getMultiaddrs().find((a) => a.toString().includes("/quic-v1")).toString();
  return { node, address };
}

async function startOurListener() {
  const child = spawn(PEER_BIN, ["listen"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const rl = readline.createInterface({ input: child.stdout });
  const address = await new Promise((resolve, reject) => {
    rl.on("line", (line) => {
      lines.push(line);
      if (line.startsWith("listening ")) resolve(line.slice("listening ".length));
    });
    child.on("exit", (code) => reject(new Error(`quic peer exited with ${code}`)));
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

function runOurDial(address, args) {
  return new Promise((resolve) => {
    execFile(PEER_BIN, ["dial", address, ...args], { timeout: 120_000 }, (err, stdout) => {
      resolve({ code: err ? (err.code ?? 1) : 0, out: stdout.trim() });
    });
  });
}

function randomBytes(n, seed = 1) {
  const out = new Uint8Array(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

/// Sends `data` on a new echo stream of `conn` and returns what came back.
async function echo(conn, data) {
  const stream = await conn.newStream(ECHO, STREAM_LIMITS);
  const reading = (async () => {
    const chunks = [];
    for await (const chunk of stream.source) chunks.push(chunk.subarray());
    return Buffer.concat(chunks);
  })();
  await stream.sink([data]);
  return reading;
}

async function otherPeerId() {
  return peerIdFromPrivateKey(await generateKeyPair("Ed25519")).toString();
}

/// Waits until `pred` holds over `lines` (our listener reports asynchronously).
async function waitFor(lines, pred) {
  for (let i = 0; i < 100 && !lines.some(pred); i++) await new Promise((r) => setTimeout(r, 50));
  return lines.some(pred);
}

describe("js dials us over QUIC", () => {
  let js, ours;
  before(async () => {
    js = await startJsPeer();
    ours = await startOurListener();
  });
  after(async () => {
    await js.node.stop();
    await ours.stop();
  });

  test("connects, both sides know the other's peer id, a stream echoes", async () => {
    const conn = await js.node.dial(multiaddr(ours.address));
    assert.equal(conn.remotePeer.toString(), ours.address.split("/p2p/")[1]);
    assert.ok(conn.remoteAddr.toString().includes("/quic-v1"));
    const back = await echo(conn, randomBytes(16));
    assert.ok(Buffer.from(randomBytes(16)).equals(back));
    const me = `inbound ok ${js.node.peerId.toString()}`;
    assert.ok(await waitFor(ours.lines, (l) => l === me), ours.lines.join("\n"));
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

  // js's QUIC dialler (1.1.8) passes no expected peer to its TLS check, and
  // libp2p then takes the id from the certificate: a dial naming another id
  // is not refused there. What js must see is the id our certificate
  // carries, not the one it named.
  test("a dial naming another peer id reaches the id our certificate carries", async () => {
    const [bare, ourId] = ours.address.split("/p2p/");
    const other = await otherPeerId();
    const conn = await js.node.dial(multiaddr(`${bare}/p2p/${other}`));
    assert.equal(conn.remotePeer.toString(), ourId);
    assert.notEqual(conn.remotePeer.toString(), other);
  });
});

describe("we dial js over QUIC", () => {
  let js;
  before(async () => {
    js = await startJsPeer();
  });
  after(async () => {
    await js.node.stop();
  });
  const bare = () => js.address.split("/p2p/")[0];
  const withId = () => `${bare()}/p2p/${js.node.peerId.toString()}`;

  test("connects, both sides know the other's peer id, 10 MiB echo on one stream", async () => {
    const seen = [];
    const onOpen = (evt) => seen.push(evt.detail.remotePeer.toString());
    js.node.addEventListener("connection:open", onOpen);
    try {
      const r = await runOurDial(withId(), ["echo", String(TEN_MIB)]);
      const m = /^ok (\S+) from (\S+)$/.exec(r.out);
      assert.ok(r.code === 0 && m, r.out);
      assert.equal(m[1], js.node.peerId.toString());
      assert.deepEqual(seen, [m[2]]);
    } finally {
      js.node.removeEventListener("connection:open", onOpen);
    }
  });

  test("runs 100 streams at once", async () => {
    const r = await runOurDial(withId(), ["many", "100", String(64 * 1024)]);
    assert.match(r.out, new RegExp(`^ok ${js.node.peerId.toString()} from `));
    assert.equal(r.code, 0);
  });

  test("a dial naming another peer id fails with wrong peer id", async () => {
    const r = await runOurDial(`${bare()}/p2p/${await otherPeerId()}`, ["echo", "10"]);
    assert.deepEqual(r, { code: 1, out: "error wrong peer id" });
  });
});
