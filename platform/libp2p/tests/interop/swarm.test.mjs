// Our swarm against js-libp2p: identify both ways (js reads ours without a
// record; we read js's signed record; our envelope opens in js under our
// domain), ping both ways, and request-response in both framings both ways.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";

import { noise } from "@chainsafe/libp2p-noise";
import { yamux } from "@chainsafe/libp2p-yamux";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { identify } from "@libp2p/identify";
import { PeerRecord, RecordEnvelope } from "@libp2p/peer-record";
import { ping } from "@libp2p/ping";
import { tcp } from "@libp2p/tcp";
import { multiaddr } from "@multiformats/multiaddr";
import { createLibp2p } from "libp2p";

import { dialAndIdentify } from "./peers.mjs";

const SWARM_BIN = process.env.TESSARIL_LIBP2P_SWARM_PEER;
if (!SWARM_BIN) throw new Error("TESSARIL_LIBP2P_SWARM_PEER names the built swarm peer program");

const RR_LP = "/tessaril-test/rr-lp/1";
const RR_RTE = "/tessaril-test/rr-rte/1";

async function readAll(source) {
  const chunks = [];
  for await (const chunk of source) chunks.push(chunk.subarray());
  return Buffer.concat(chunks);
}

function frame(bytes) {
  const out = Buffer.alloc(4 + bytes.length);
  out.writeUInt32BE(bytes.length, 0);
  Buffer.from(bytes).copy(out, 4);
  return out;
}

function unframe(buf) {
  const len = buf.readUInt32BE(0);
  assert.equal(buf.length, 4 + len, "one frame, nothing after it");
  return buf.subarray(4).toString();
}

async function startJs() {
  const node = await createLibp2p({
    privateKey: await generateKeyPair("Ed25519"),
    addresses: { listen: ["/ip4/127.0.0.1/tcp/0"] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping() },
  });
  // The two framings, answering "js:" + the request.
  await node.handle(RR_RTE, async ({ stream }) => {
    const req = await readAll(stream.source);
    await stream.sink([Buffer.from("js:" + req.toString())]);
  });
  await node.handle(RR_LP, async ({ stream }) => {
    const req = unframe(await readAll(stream.source));
    await stream.sink([frame(Buffer.from("js:" + req))]);
  });
  return { node, address: node.getMultiaddrs()[0].toString() };
}

async function startOurs(args = []) {
  const child = spawn(SWARM_BIN, ["listen", ...args], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const rl = readline.createInterface({ input: child.stdout });
  let record;
  const address = await new Promise((resolve, reject) => {
    rl.on("line", (line) => {
      lines.push(line);
      if (line.startsWith("listening ")) resolve(line.slice("listening ".length));
    });
    child.on("exit", (code) => reject(new Error(`swarm peer exited with ${code}`)));
  });
  if (args.includes("record")) {
    record = await new Promise((resolve) => {
      const found = () => lines.find((l) => l.startsWith("record "));
      if (found()) return resolve(found().slice(7));
      rl.on("line", (line) => line.startsWith("record ") && resolve(line.slice(7)));
    });
  }
  return {
    address,
    record,
    lines,
    stop: () => new Promise((resolve) => {
      child.on("exit", resolve);
      child.stdin.end();
    }),
  };
}

function ourDial(address, ...args) {
  return new Promise((resolve) => {
    execFile(SWARM_BIN, ["dial", address, ...args], { timeout: 90_000 }, (err, stdout) => {
      resolve({ code: err ? (err.code ?? 1) : 0, out: stdout.trim() });
    });
  });
}

describe("js against our swarm", () => {
  let js, ours;
  before(async () => {
    js = await startJs();
    ours = await startOurs();
  });
  after(async () => {
    await js.node.stop();
    await ours.stop();
  });

  test("js identifies us", async () => {
    const { id: result } = await dialAndIdentify(js.node, ours.address);
    assert.equal(result.protocolVersion, "/tessaril/1.0.0");
    assert.equal(result.agentVersion, "tessaril-test");
    assert.equal(result.peerId.toString(), ours.address.split("/p2p/")[1]);
    for (const p of ["/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", RR_LP, RR_RTE]) assert.ok(result.protocols.includes(p), p);
    assert.equal(result.listenAddrs.map(String).join(), ours.address.split("/p2p/")[0]);
    assert.ok(result.observedAddr, "we report what we see of js");
    assert.equal(result.signedPeerRecord, undefined);
  });

  test("js pings us", async () => {
    const rtt = await js.node.services.ping.ping(multiaddr(ours.address));
    assert.ok(rtt >= 0);
  });

  test("js sends us requests in both framings", async () => {
    const conn = await js.node.dial(multiaddr(ours.address));
    const rte = await conn.newStream(RR_RTE);
    const reading = readAll(rte.source);
    await rte.sink([Buffer.from("to-end")]);
    assert.equal((await reading).toString(), "reply:to-end");

    const lp = await conn.newStream(RR_LP);
    const readingLp = readAll(lp.source);
    await lp.sink([frame(Buffer.from("framed"))]);
    assert.equal(unframe(await readingLp), "reply:framed");
  });

  test("we identify js and keep its signed record", async () => {
    const r = await ourDial(js.address, "identify");
    assert.equal(r.code, 0, r.out);
    assert.match(r.out, /^identified protocol=\S+ agent=\S+.* record=yes addrs=1$/m);
  });

  test("we ping js", async () => {
    const r = await ourDial(js.address, "ping");
    assert.equal(r.code, 0, r.out);
    assert.match(r.out, /^pong$/m);
  });

  test("we send js requests in both framings", async () => {
    const rte = await ourDial(js.address, "request-rte", "hello");
    assert.equal(rte.code, 0, rte.out);
    assert.match(rte.out, /^response js:hello$/m);
    const lp = await ourDial(js.address, "request-lp", "framed");
    assert.equal(lp.code, 0, lp.out);
    assert.match(lp.out, /^response js:framed$/m);
  });
});

describe("our signed record", () => {
  test("opens in js under our domain and reads as a peer record", async () => {
    const ours = await startOurs(["record"]);
    try {
      const bytes = Buffer.from(ours.record, "hex");
      const envelope = await RecordEnvelope.openAndCertify(bytes, "libp2p-routing-state");
      const record = PeerRecord.createFromProtobuf(envelope.payload);
      assert.equal(record.peerId.toString(), ours.address.split("/p2p/")[1]);
      assert.deepEqual(record.multiaddrs.map(String), [ours.address.split("/p2p/")[0]]);
      assert.equal(Buffer.from(envelope.payloadType).toString(), "/libp2p/routing-state-record");
    } finally {
      await ours.stop();
    }
  });
});
