// A js-libp2p peer for the BFT network's value sync, and a one-validator
// BFT chain whose tip stands still.
//
//   const node = await startStillBftNode();   // node.tip, node.peerId, node.bftAddr, node.log(), node.stop()
//   const js = await startSyncPeer();         // js.node: TCP, Noise, Yamux, identify as a consensus peer
//   const conn = await js.node.dial(node.bftAddr);
//   const res = await requestValues(conn, 10n, 14n);   // { start, values: [{ value, certificate }] }
//   const follower = await node.startFollower();       // same genesis, no stake, no peers, at height 0
//   const server = await startSyncPeer({ serve: async ({ start, end }, stream) => ... });
//
// Messages are encoded and decoded by protobufjs over tools/oracles/tessaril.proto;
// requests and responses travel as 4-byte big-endian length frames, status
// announcements as "/ax/broadcast/1.0.0" frames on the topic "/sync".

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { noise } from "@chainsafe/libp2p-noise";
import { yamux } from "@chainsafe/libp2p-yamux";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { identify } from "@libp2p/identify";
import { tcp } from "@libp2p/tcp";
import { multiaddr } from "@multiformats/multiaddr";
import { createLibp2p } from "libp2p";
import protobuf from "protobufjs";

import { REPO, rpc } from "../interop/harness.mjs";
import { STREAM_LIMITS, readAll, until, varint } from "./peers.mjs";

export const SYNC_PROTOCOL = "/rarodadezuva-sync/v1beta1";
export const BROADCAST = "/ax/broadcast/1.0.0";
export const CONSENSUS_VERSION = "/rarodadezuva-core-consensus/v1beta1";
export const MAX_REQUEST = 1048576;
export const MAX_RESPONSE = 10485760;
export const U64_MAX = (1n << 64n) - 1n;

const proto = protobuf.loadSync(path.join(REPO, "tools", "oracles", "tessaril.proto"));
export const pb = Object.fromEntries(
  ["Status", "SyncRequest", "SyncResponse", "CommitCertificate"].map((n) => [n, proto.lookupType(`tessaril.${n}`)]),
);

const big = (v) => BigInt(v?.toString() ?? 0);

/// A 4-byte big-endian length and the body.
export function frame(body) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  return Buffer.concat([head, Buffer.from(body)]);
}

/// The body of one length frame; throws unless `bytes` is exactly that frame.
export function unframe(bytes) {
  if (bytes.length < 4) throw new Error(`a frame of ${bytes.length} bytes has no length`);
  const n = bytes.readUInt32BE(0);
  if (bytes.length !== 4 + n) throw new Error(`a frame announcing ${n} bytes carries ${bytes.length - 4}`);
  return bytes.subarray(4);
}

export function encodeRequest(start, end) {
  const msg = pb.SyncRequest.fromObject({ valueRequest: { height: start.toString(), endHeight: end.toString() } });
  return Buffer.from(pb.SyncRequest.encode(msg).finish());
}

export function decodeRequest(body) {
  const r = pb.SyncRequest.toObject(pb.SyncRequest.decode(body), { longs: String }).valueRequest;
  if (!r) throw new Error("a sync request without a value request");
  return { start: big(r.height), end: r.endHeight === undefined ? big(r.height) : big(r.endHeight) };
}

/// { start, values: [{ value: Buffer, certificate: { height, round, valueId: Buffer, signatures } }] }.
export function decodeResponse(body) {
  const r = pb.SyncResponse.toObject(pb.SyncResponse.decode(body), { longs: String, bytes: Buffer }).valueResponse;
  if (!r) throw new Error("a sync response without a value response");
  return {
    start: big(r.startHeight),
    values: (r.values ?? []).map((v) => ({
      value: v.valueBytes ?? Buffer.alloc(0),
      certificate: {
        height: big(v.certificate?.height),
        round: v.certificate?.round ?? 0,
        valueId: v.certificate?.valueId?.value ?? Buffer.alloc(0),
        signatures: (v.certificate?.signatures ?? []).map((s) => ({
          address: s.validatorAddress?.value ?? Buffer.alloc(0),
          signature: s.signature?.bytes ?? Buffer.alloc(0),
        })),
      },
    })),
  };
}

/// A response of `values` in the shape decodeResponse gives.
export function encodeResponse(start, values) {
  const msg = pb.SyncResponse.fromObject({
    valueResponse: {
      startHeight: start.toString(),
      values: values.map((v) => ({
        valueBytes: v.value,
        certificate: {
          height: v.certificate.height.toString(),
          round: v.certificate.round,
          valueId: { value: v.certificate.valueId },
          signatures: v.certificate.signatures.map((s) => ({
            validatorAddress: { value: s.address },
            signature: { bytes: s.signature },
          })),
        },
      })),
    },
  });
  return Buffer.from(pb.SyncResponse.encode(msg).finish());
}

/// A status frame of "/ax/broadcast/1.0.0": varint(L), header (5 << 2 | 1:
/// a broadcast on a 5-byte topic), "/sync", the protobuf Status.
export function statusFrame(peerId, tip, earliest = 0n) {
  const status = pb.Status.encode(
    pb.Status.fromObject({
      peerId: { id: peerId.toMultihash().bytes },
      height: tip.toString(),
      earliestHeight: earliest.toString(),
    }),
  ).finish();
  const body = Buffer.concat([Buffer.from([(5 << 2) | 1]), Buffer.from("/sync"), Buffer.from(status)]);
  return Buffer.concat([varint(body.length), body]);
}

/// A subscription frame of "/ax/broadcast/1.0.0" for a topic (kind 0).
export function subscribeFrame(topic) {
  const body = Buffer.concat([Buffer.from([Buffer.byteLength(topic) << 2]), Buffer.from(topic)]);
  return Buffer.concat([varint(body.length), body]);
}

/// One "/ax/broadcast/1.0.0" frame: { kind (0 subscribe, 1 broadcast, 2
/// unsubscribe), topic, payload }; a broadcast on "/sync" also gives `status`.
export function decodeBroadcast(bytes) {
  let length = 0, shift = 0, i = 0;
  for (; i < bytes.length; i++) {
    length += (bytes[i] & 0x7f) * 2 ** shift;
    shift += 7;
    if (!(bytes[i] & 0x80)) break;
  }
  const body = bytes.subarray(i + 1, i + 1 + length);
  const kind = body[0] & 3;
  const topic = body.subarray(1, 1 + (body[0] >> 2)).toString();
  const payload = body.subarray(1 + (body[0] >> 2));
  const out = { kind, topic, payload };
  if (kind === 1 && topic === "/sync") {
    const st = pb.Status.toObject(pb.Status.decode(payload), { longs: String, bytes: Buffer });
    out.status = { peerId: st.peerId?.id ?? Buffer.alloc(0), tip: big(st.height), earliest: big(st.earliestHeight) };
  }
  return out;
}

/// Sends one broadcast frame on a stream of its own, as the protocol does.
export async function broadcastFrame(conn, bytes) {
  const stream = await conn.newStream(BROADCAST);
  await stream.sink([bytes]);
}

/// One request on a new stream of `conn`: the raw bytes written (a whole
/// frame, or anything else), the answer read to its end. Rejects when the
/// node resets the stream.
export async function exchange(conn, bytes) {
  const stream = await conn.newStream(SYNC_PROTOCOL, STREAM_LIMITS);
  const reading = readAll(stream.source);
  reading.catch(() => {});
  await stream.sink([bytes]);
  return reading;
}

/// Asks for start..=end and decodes the answer.
export async function requestValues(conn, start, end) {
  return decodeResponse(unframe(await exchange(conn, frame(encodeRequest(start, end)))));
}

/// A js peer that identifies as a consensus peer. js identify builds its
/// protocol version from a prefix ("ipfs/0.1.0"); the node counts only a
/// peer announcing its consensus protocol, so the version is set on the
/// service's host record before start. `serve(request, stream)`, when given,
/// answers the node's value requests; `request` is { start, end }.
export async function startSyncPeer({ serve } = {}) {
  const node = await createLibp2p({
    start: false,
    privateKey: await generateKeyPair("Ed25519"),
    addresses: { listen: ["/ip4/127.0.0.1/tcp/0"] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify() },
  });
  node.services.identify.host.protocolVersion = CONSENSUS_VERSION;
  await node.start();
  const broadcasts = [];
  await node.handle(BROADCAST, async ({ stream }) => {
    broadcasts.push(await readAll(stream.source).catch(() => Buffer.alloc(0)));
  }, STREAM_LIMITS);
  const requests = [];
  if (serve) {
    await node.handle(SYNC_PROTOCOL, async ({ stream }) => {
      try {
        const request = decodeRequest(unframe(await readFrame(stream.source)));
        requests.push(request);
        await serve(request, stream);
      } catch {
        stream.abort(new Error("refused"));
      }
    }, STREAM_LIMITS);
  }
  return { node, broadcasts, requests };
}

/// Reads one length frame from a stream's source without waiting for its end.
async function readFrame(source) {
  let buf = Buffer.alloc(0);
  for await (const chunk of source) {
    buf = Buffer.concat([buf, Buffer.from(chunk.subarray())]);
    if (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) break;
  }
  return buf.subarray(0, 4 + buf.readUInt32BE(0));
}

/// Ports at `base` (+0, +1), `base + 100` and `base + 200` that were free a moment ago.
async function freeBase() {
  const free = (port) =>
    new Promise((resolve) => {
      const srv = net.createServer();
      srv.once("error", () => resolve(false));
      srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
    });
  for (let i = 0; i < 50; i++) {
    const base = 40000 + Math.floor(Math.random() * 200) * 100 + Math.floor(Math.random() * 100);
    const ports = [0, 1, 100, 101, 200, 201].map((d) => base + d);
    if ((await Promise.all(ports.map(free))).every(Boolean)) return base;
  }
  throw new Error("no free ports for the nodes");
}

const children = new Set();
process.on("exit", () => {
  for (const c of children) c.kill("SIGKILL");
});

/// A one-validator chain from scripts/bft-devnet, first run without idle
/// waits until it has `minTip` heights, then restarted with an hour of idle
/// wait: it decides the height it starts with at once and, with no
/// transaction, waits an hour before the next, so its tip stands still.
/// Its log (sync and network at debug) is node.log(). node.startFollower()
/// starts a second node of the same genesis that holds no stake and has no
/// persistent peer: it stands at height 0 with consensus on height 1 until
/// someone serves it values.
export async function startStillBftNode({ minTip = 16 } = {}) {
  const bin = process.env.TESSARIL_BIN;
  if (!bin) throw new Error("TESSARIL_BIN is not set: it names the tessaril executable to test");
  const base = fs.mkdtempSync(path.join(os.tmpdir(), "tessaril-sync-js-"));
  const port = await freeBase();
  const init = spawnSync(
    path.join(REPO, "scripts", "bft-devnet"),
    ["--dir", base, "--validators", "1", "--base-port", String(port), "--bin", bin, "--init-only"],
    { encoding: "utf8" },
  );
  if (init.status !== 0) throw new Error(`bft-devnet: ${init.stderr}${init.stdout}`);
  const dir = path.join(base, "node-0");
  const config = path.join(dir, "config.toml");
  const setIdle = (secs) =>
    fs.writeFileSync(config, fs.readFileSync(config, "utf8").replace(/^max_idle_secs = \d+$/m, `max_idle_secs = ${secs}`));
  fs.appendFileSync(config, "finalize_wait_ms = 0\n");
  const url = `http://127.0.0.1:${port}`;
  const headOf = (url) => async () => {
    try {
      return BigInt(await rpc(url, "eth_blockNumber"));
    } catch {
      return -1n;
    }
  };
  const head = headOf(url);
  const run = (logName, filter, config) => {
    const logPath = path.join(path.dirname(config), logName);
    const fd = fs.openSync(logPath, "a");
    const child = spawn(bin, ["run", "--config", config], {
      stdio: ["ignore", fd, fd],
      env: { ...process.env, NO_COLOR: "1", TESSARIL_LOG: filter },
    });
    children.add(child);
    const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    exited.then(() => {
      children.delete(child);
      fs.closeSync(fd);
    });
    return { child, exited, logPath };
  };
  const stop = async (p) => {
    if (!p) return { code: 0 };
    if (p.child.exitCode === null && p.child.signalCode === null) p.child.kill("SIGINT");
    const r = await Promise.race([p.exited, new Promise((res) => setTimeout(() => res("timeout"), 20000).unref())]);
    if (r === "timeout") {
      p.child.kill("SIGKILL");
      await p.exited;
      throw new Error(`tessaril did not stop within 20 s of SIGINT (${p.logPath})`);
    }
    return r;
  };

  setIdle(0);
  const fast = run("fast.log", "warn", config);
  await until(`height ${minTip}`, async () => (await head()) >= BigInt(minTip), 60000);
  await stop(fast);

  // The interrupted height's votes would hold the restart in a deferred
  // replay for seconds; one validator has nobody to equivocate against.
  fs.rmSync(path.join(dir, "bft", "wal"), { recursive: true, force: true });
  setIdle(3600);
  const debug = "info,qor_rarodadezuva_sync=debug,qor_rarodadezuva_network=debug";
  const still = run("node.log", debug, config);
  const log = () => fs.readFileSync(still.logPath, "utf8");
  let tip, peerId, address, follower;
  await until("the restarted node standing at its tip", async () => {
    const h = await head();
    if (h < BigInt(minTip)) return false;
    const text = log();
    peerId ??= text.match(/Starting network service peer_id=(\S+)/)?.[1];
    address ??= text.match(/BFT consensus identity address=([0-9A-F]+)/)?.[1];
    // The restart decides one height at once; the next waits for the idle
    // hour. The sync actor's tip is the head once it has seen the decision.
    if (!text.includes(`tessaril_consensus::chain: BFT commit height=${h} `)) return false;
    if (!text.includes(`qor_rarodadezuva_sync::handle: Consensus decided on new value height=${h}\n`)) return false;
    tip = h;
    return peerId && address;
  }, 60000);
  const bftAddr = multiaddr(`/ip4/127.0.0.1/tcp/${port + 200}/p2p/${peerId}`);
  return {
    url,
    tip,
    peerId,
    address,
    bftAddr,
    dir,
    log,
    head,
    rpc: (method, params) => rpc(url, method, params),
    exited: () => still.child.exitCode !== null || still.child.signalCode !== null,
    async startFollower() {
      const fdir = path.join(base, "node-1");
      fs.mkdirSync(fdir);
      const fconfig = path.join(fdir, "config.toml");
      const text = fs
        .readFileSync(config, "utf8")
        .replaceAll(dir, fdir)
        .replace(`127.0.0.1:${port}"`, `127.0.0.1:${port + 1}"`)
        .replace(`/tcp/${port + 100}"`, `/tcp/${port + 101}"`)
        .replace(`/tcp/${port + 200}"`, `/tcp/${port + 201}"`)
        .replace('moniker = "node-0"', 'moniker = "node-1"')
        // Each height it commits would otherwise start the next only after
        // the validator's idle hour.
        .replace(/^max_idle_secs = \d+$/m, "max_idle_secs = 0");
      fs.writeFileSync(fconfig, text);
      const init = spawnSync(bin, ["init", "--config", fconfig], { encoding: "utf8" });
      if (init.status !== 0) throw new Error(`tessaril init: ${init.stderr}${init.stdout}`);
      follower = run("node.log", debug, fconfig);
      const flog = () => fs.readFileSync(follower.logPath, "utf8");
      let fpeer;
      await until("the follower on height 1", async () => {
        const text = flog();
        fpeer ??= text.match(/Starting network service peer_id=(\S+)/)?.[1];
        return fpeer && text.includes("qor_rarodadezuva_sync::handle: Consensus started new height height=1 ") &&
          (await headOf(`http://127.0.0.1:${port + 1}`)()) === 0n;
      }, 60000);
      const furl = `http://127.0.0.1:${port + 1}`;
      return {
        peerId: fpeer,
        bftAddr: multiaddr(`/ip4/127.0.0.1/tcp/${port + 201}/p2p/${fpeer}`),
        log: flog,
        head: headOf(furl),
        rpc: (method, params) => rpc(furl, method, params),
        exited: () => follower.child.exitCode !== null || follower.child.signalCode !== null,
      };
    },
    async stop() {
      const f = await stop(follower);
      const r = await stop(still);
      if (f.code !== 0) throw new Error(`the follower exited with ${f.code ?? f.signal} (${follower.logPath})`);
      if (r.code !== 0) throw new Error(`tessaril exited with ${r.code ?? r.signal} (${still.logPath})`);
      if (!process.env.KEEP_SYNC_DIR) fs.rmSync(base, { recursive: true, force: true });
    },
  };
}
