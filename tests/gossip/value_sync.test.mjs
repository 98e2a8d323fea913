// Value sync of the BFT network against js-libp2p peers. A one-validator
// `tessaril` chain in mode "bft" stands still at a known tip while js peers
// ask it for values: refused ranges, values checked against its JSON-RPC
// blocks, the request size limit, more requests at once than it serves one
// peer. A follower of the same genesis, with no other peer, is then served
// by a js peer: statuses naming another peer or not decoding, forged,
// malformed, oversized and missing answers, none of which reaches its
// chain, and at last honest ones, with which it catches up.
// KEEP_SYNC_DIR=1 keeps the nodes' directories and logs.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { peerIdFromString } from "@libp2p/peer-id";

import { settle } from "../interop/harness.mjs";
import { until, varint } from "./peers.mjs";
import {
  CONSENSUS_VERSION, MAX_REQUEST, U64_MAX, broadcastFrame, decodeBroadcast, decodeResponse, encodeRequest, encodeResponse,
  exchange, frame, requestValues, startStillBftNode, startSyncPeer, statusFrame, subscribeFrame, unframe,
} from "./sync_peer.mjs";

const hex = (b) => Buffer.from(b).toString("hex");

describe("value sync with js-libp2p peers", () => {
  let node;
  const peers = [];
  const held = [];
  before(async () => {
    node = await startStillBftNode({ minTip: 26 });
  });
  after(() =>
    settle(
      () => held.forEach((release) => release()),
      ...peers.map((p) => () => p.node.stop()),
      () => node?.stop(),
    ),
  );

  const newPeer = async (opts) => {
    const p = await startSyncPeer(opts);
    peers.push(p);
    return p;
  };
  /// Lines of the node's log that hold every one of `parts`.
  const linesWith = (...parts) => node.log().split("\n").filter((l) => parts.every((p) => l.includes(p)));
  const logged = (what, ...parts) => until(what, () => linesWith(...parts).length > 0);

  /// The values of heights start.. must be the chain's: each certificate
  /// names its height, the block's hash and the one validator's signature.
  async function assertChainValues(res, start, count) {
    assert.equal(res.start, start);
    assert.equal(res.values.length, count);
    for (const [i, v] of res.values.entries()) {
      const h = start + BigInt(i);
      assert.equal(v.certificate.height, h);
      const block = await node.rpc("eth_getBlockByNumber", ["0x" + h.toString(16), false]);
      assert.equal("0x" + hex(v.certificate.valueId), block.hash, `value id at height ${h}`);
      assert.deepEqual(v.certificate.signatures.map((s) => hex(s.address).toUpperCase()), [node.address]);
      assert.equal(v.certificate.signatures[0].signature.length, 64);
      assert.ok(v.value.length > 0);
    }
  }

  test("as a client: refused ranges, served values, the request size limit", async () => {
    const T = node.tip;
    const js = await newPeer();
    const conn = await js.node.dial(node.bftAddr);
    const me = js.node.peerId.toString();
    // The node counts the js peer as a consensus peer only with the
    // protocol version set on identify's host record.
    await logged("the js identity", `Received identity from ${me}: protocol="${CONSENSUS_VERSION}"`);
    await logged("the js peer counted as connected", "Peer connected, broadcasting status", `peer_id=${me}`);
    // Its statuses reach subscribers of "/sync" only (checked in the last test).
    await broadcastFrame(conn, subscribeFrame("/sync"));

    const refused = [
      { what: "above the tip", start: T + 1n, end: T + 5n, line: `Received request for values beyond our tip height ${T}` },
      { what: "six heights", start: 1n, end: 6n, line: "Received request for too many values: requested 6, max is 5" },
      { what: "every height", start: 0n, end: U64_MAX, line: `Received request for too many values: requested ${U64_MAX}, max is 5` },
    ];
    for (const c of refused) {
      const res = await requestValues(conn, c.start, c.end);
      assert.equal(res.start, c.start, c.what);
      assert.deepEqual(res.values, [], c.what);
      await logged(c.what, `peer_id=${me} `, `range=${c.start}..=${c.end}}`, c.line);
    }

    // A range ending below its start does not decode: logged and left unanswered.
    void exchange(conn, frame(encodeRequest(5n, 4n))).catch(() => {});
    await logged("the undecodable range", "Failed to decode sync request", "invalid data in field `end_height`", `peer=${me}`);

    // Within the tip: the values asked for; across it: cut at the tip.
    await assertChainValues(await requestValues(conn, 10n, 14n), 10n, 5);
    await assertChainValues(await requestValues(conn, T - 2n, T + 2n), T - 2n, 3);
    await logged("the clamp", "Clamped request range to our tip height", `requested=${T - 2n}..=${T + 2n} clamped=${T - 2n}..=${T}`);

    // A request padded with an unknown field to the request limit is read
    // and answered; one byte more fails that stream alone.
    const padded = (size) => {
      const base = encodeRequest(T, T);
      const pad = size - base.length - 1 - 3;
      return Buffer.concat([base, Buffer.from([(15 << 3) | 2]), varint(pad), Buffer.alloc(pad, 0x61)]);
    };
    assert.equal(padded(MAX_REQUEST).length, MAX_REQUEST);
    await assertChainValues(decodeResponse(unframe(await exchange(conn, frame(padded(MAX_REQUEST))))), T, 1);
    await assert.rejects(exchange(conn, frame(padded(MAX_REQUEST + 1))));
    await logged("the refused frame", "Inbound sync request failed", `peer=${me} `, "error=data too large");
    await assertChainValues(await requestValues(conn, T, T), T, 1);
    assert.equal(conn.status, "open");
    assert.equal(js.node.getConnections(peerIdFromString(node.peerId)).length, 1);
  });

  /// Bursts of `perConn` concurrent requests for (T-4)..=T on every one of
  /// `conns`, until some are refused. Every answer is either the five values
  /// or empty with its start; returns the number refused.
  async function burstUntilRefused(conns, perConn) {
    const T = node.tip;
    for (let round = 0; round < 10; round++) {
      const answers = await Promise.all(
        conns.flatMap((conn) => Array.from({ length: perConn }, () => requestValues(conn, T - 4n, T))),
      );
      let empty = 0;
      for (const res of answers) {
        assert.equal(res.start, T - 4n);
        if (res.values.length === 0) empty++;
        else assert.deepEqual(res.values.map((v) => v.certificate.height), [0n, 1n, 2n, 3n, 4n].map((i) => T - 4n + i));
      }
      if (empty > 0) return empty;
    }
    throw new Error("ten bursts and no request refused");
  }

  test("as a client: one peer's requests beyond its bound get empty answers", async () => {
    const js = await newPeer();
    const me = js.node.peerId.toString();
    const conns = [];
    // Twenty streams, the node's most a connection, on each of five
    // connections, the node's most a peer.
    for (let i = 0; i < 5; i++) conns.push(await js.node.dial(node.bftAddr, { force: true }));
    const refused = await burstUntilRefused(conns, 20);
    const line = ["Too many requests of this peer in service, refusing request", `peer_id=${me} `, "max_per_peer=10"];
    await until("a refusal logged for every empty answer", () => linesWith(...line).length === refused);
    assert.equal(linesWith("Too many requests in service, refusing request", `peer_id=${me} `).length, 0);
    assert.ok(conns.every((c) => c.status === "open"));
  });

  test("as a server: forged, malformed, oversized and missing answers reach nothing; honest ones catch up", async () => {
    const T = node.tip;
    const follower = await node.startFollower();
    // The chain's values, fetched from the validator.
    const source = await newPeer();
    const sconn = await source.node.dial(node.bftAddr);
    const chain = new Map();
    for (let a = 1n; a <= T; a += 5n) {
      const b = a + 4n > T ? T : a + 4n;
      const res = await requestValues(sconn, a, b);
      await assertChainValues(res, a, Number(b - a + 1n));
      res.values.forEach((v, i) => chain.set(a + BigInt(i), v));
    }
    const honest = (h) => chain.get(h);
    const flipped = (h) => {
      const v = chain.get(h);
      const signatures = v.certificate.signatures.map((s) => {
        const signature = Buffer.from(s.signature);
        signature[7] ^= 0x20;
        return { ...s, signature };
      });
      return { ...v, certificate: { ...v.certificate, signatures } };
    };
    const otherBytes = (h) => ({ ...chain.get(h), value: chain.get(h + 1n).value });
    const heights = (a, n) => Array.from({ length: n }, (_, i) => a + BigInt(i));
    const oversized = () => {
      const head = Buffer.alloc(4);
      head.writeUInt32BE(11 * 1024 * 1024);
      return Buffer.concat([head, Buffer.alloc(11 * 1024 * 1024)]);
    };

    // Phase 1: the follower asks for 1..=25 in five ranges at once; each
    // range gets its own wrong answer, whatever order they come in.
    // Phase 2: the four ranges given up are asked again: the first gets
    // valid certificates over another height's bytes, the rest frames past
    // the response limit. Phase 3: honest answers.
    let phase = 1;
    const served = [];
    const js = await newPeer({
      serve: async ({ start, end }, stream) => {
        served.push({ phase, start, end });
        const n = Number(end - start + 1n);
        let bytes;
        if (phase === 3) {
          bytes = frame(encodeResponse(start, heights(start, n).filter((h) => h <= T).map(honest)));
        } else if (phase === 2) {
          bytes = start === 1n ? frame(encodeResponse(start, heights(start, n).map(otherBytes))) : oversized();
        } else {
          switch (Number((start - 1n) / 5n)) {
            case 0: bytes = frame(encodeResponse(start, heights(start, n).map(flipped))); break;
            case 1: bytes = frame(encodeResponse(start + 1n, heights(start + 1n, n).map(honest))); break;
            case 2: bytes = frame(encodeResponse(start, heights(start, n + 1).map(honest))); break;
            case 3: bytes = frame(encodeResponse(start, [0n, 1n, 3n].map((i) => honest(start + i)))); break;
            default:
              await new Promise((release) => held.push(release));
              stream.abort(new Error("released"));
              return;
          }
        }
        await stream.sink([bytes]).catch(() => {});
      },
    });
    const me = js.node.peerId.toString();
    const flines = (...parts) => follower.log().split("\n").filter((l) => parts.every((p) => l.includes(p)));
    const flogged = (what, ...parts) => until(what, () => flines(...parts).length > 0, 40000);
    const conn = await js.node.dial(follower.bftAddr);
    await flogged("the js peer counted as connected", "Peer connected, broadcasting status", `peer_id=${me}`);

    // A status naming another peer, and one that does not decode, are dropped.
    await broadcastFrame(conn, statusFrame(source.node.peerId, T));
    await flogged("the mismatched status", "Mismatched peer ID in status message", `from=${me}`);
    const junk = Buffer.concat([Buffer.from([(5 << 2) | 1]), Buffer.from("/sync"), Buffer.from([0xff, 0xff, 0xff])]);
    await broadcastFrame(conn, Buffer.concat([varint(junk.length), junk]));
    await flogged("the undecodable status", "Failed to decode status message", `from=${me}`);
    assert.equal(flines("SYNC REQUIRED").length, 0);

    await broadcastFrame(conn, statusFrame(js.node.peerId, T));
    await flogged("the follower falling behind", "SYNC REQUIRED: Falling behind", "tip_height=0 ", `peer_height=${T}`);
    await until("five requests", () => served.length === 5);
    const starts = served.map((r) => r.start).sort((a, b) => (a < b ? -1 : 1));
    assert.deepEqual(starts, [1n, 6n, 11n, 16n, 21n]);
    assert.ok(served.every((r) => r.end === r.start + 4n));

    await flogged("the forged signature refused", "Invalid commit signature");
    await flogged("the forged value charged", "Received invalid value", `peer_id=${me} `, "height=1");
    await flogged("the wrong start", "Received response with wrong range",
      "expected 6..=10 (5 values max), got 5 values starting at 7", `peer_id=${me}`);
    await flogged("too many values", "Received response with wrong range",
      "expected 11..=15 (5 values max), got 6 values starting at 11", `peer_id=${me}`);
    await flogged("the gap", "Received response with non-contiguous certificate heights for range 16..=20", `peer_id=${me}`);
    await until("the four ranges given up", () =>
      flines("No peer to re-request sync from, all eligible peers exhausted").length >= 4);

    phase = 2;
    await broadcastFrame(conn, statusFrame(js.node.peerId, T));
    await until("four requests again", () => served.length === 9);
    const second = served.slice(5).map((r) => `${r.start}..=${r.end}`).sort();
    assert.deepEqual(second, ["1..=5", "11..=15", "16..=20", "6..=10"]);
    await flogged("the other bytes refused", "Synced value id does not match commit certificate, rejecting",
      `peer=${me} `, "height=1 ");
    await until("the other bytes charged", () => flines("Received invalid value", `peer_id=${me} `, "height=1").length === 2, 40000);
    // The silent range and the oversized ones end by their time-outs.
    for (const range of ["21..=25", "6..=10", "11..=15", "16..=20"])
      await flogged(`the time-out of ${range}`, "Sync request timed out", `peer_id=${me} `, `range=${range}`);
    assert.equal(await follower.head(), 0n, "nothing reached the follower's chain");

    phase = 3;
    await broadcastFrame(conn, statusFrame(js.node.peerId, T));
    await until("the follower caught up", async () => (await follower.head()) === T, 40000);
    for (let h = 1n; h <= T; h++) {
      const q = ["0x" + h.toString(16), false];
      const [a, b] = await Promise.all([node.rpc("eth_getBlockByNumber", q), follower.rpc("eth_getBlockByNumber", q)]);
      assert.equal(b.hash, a.hash, `block ${h}`);
    }

    // Every wrong answer cost the peer; its score fell below the starting
    // 0.5 before the honest answers raised it.
    const results = [];
    const scores = [];
    let current;
    for (const line of follower.log().split("\n")) {
      const who = line.match(/Updating score for peer (\S+)/)?.[1];
      if (who) current = who;
      if (current !== me) continue;
      const r = line.match(/qor_rarodadezuva_sync::scoring:\s+Result = (\w+)/)?.[1];
      if (r) results.push(r);
      const v = line.match(/qor_rarodadezuva_sync::scoring:\s+New = (\S+)/)?.[1];
      if (v) scores.push(Number(v));
    }
    const tally = (name) => results.filter((r) => r === name).length;
    assert.ok(tally("Failure") >= 5, results.join());
    assert.equal(tally("Timeout"), 4, results.join());
    assert.ok(Math.min(...scores) < 0.5, scores.join());
    assert.ok(!node.exited() && !follower.exited());
  });

  test("the node's periodic status reaches the js peer subscribed to \"/sync\"", async () => {
    // The first client subscribed at its start; the node broadcasts every 10 s.
    const js = peers[0];
    const statuses = () => js.broadcasts.map(decodeBroadcast).filter((b) => b.status);
    await until("the node's status", () => statuses().length > 0, 30000);
    const nodeId = peerIdFromString(node.peerId).toMultihash().bytes;
    for (const { status } of statuses()) {
      assert.equal(hex(status.peerId), hex(nodeId));
      assert.equal(status.tip, node.tip);
    }
  });
});
