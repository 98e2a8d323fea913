// Value sync of the BFT network against js-libp2p peers: a one-validator
// `tessaril` chain in mode "bft" stands still at a known tip while js peers
// ask it for values (refusals, values checked against the JSON-RPC blocks,
// an oversized request, more requests at once than it serves) and answer
// its own requests with forged, malformed, oversized and missing responses.
// KEEP_SYNC_DIR=1 keeps the node's directory and log.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { settle } from "../interop/harness.mjs";
import { until } from "./peers.mjs";
import {
  CONSENSUS_VERSION, MAX_REQUEST, U64_MAX, broadcastFrame, encodeRequest, encodeResponse, exchange, frame, requestValues,
  startStillBftNode, startSyncPeer, statusFrame,
} from "./sync_peer.mjs";

const hex = (b) => Buffer.from(b).toString("hex");

describe("value sync with js-libp2p peers", () => {
  let node;
  const peers = [];
  const held = [];
  before(async () => {
    node = await startStillBftNode();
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

  test("as a client: refused ranges, served values, an oversized request", async () => {
    const T = node.tip;
    const js = await newPeer();
    const conn = await js.node.dial(node.bftAddr);
    const me = js.node.peerId.toString();
    // The node counts the js peer as a consensus peer only with the
    // protocol version set on identify's host record.
    await logged("the js identity", `Received identity from ${me}: protocol="${CONSENSUS_VERSION}"`);
    await logged("the js peer counted as connected", "Peer connected, broadcasting status", `peer_id=${me}`);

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

    // A range ending below its start does not decode: logged, never answered.
    void exchange(conn, frame(encodeRequest(5n, 4n))).catch(() => {});
    await logged("the undecodable range", "Failed to decode sync request", "invalid data in field `end_height`", `peer=${me}`);

    // Within the tip: the values asked for; across it: cut at the tip.
    await assertChainValues(await requestValues(conn, 10n, 14n), 10n, 5);
    await assertChainValues(await requestValues(conn, T - 2n, T + 2n), T - 2n, 3);
    await logged("the clamp", "Clamped request range to our tip height", `requested=${T - 2n}..=${T + 2n} clamped=${T - 2n}..=${T}`);

    // One byte over the request limit fails that stream alone.
    await assert.rejects(exchange(conn, frame(Buffer.alloc(MAX_REQUEST + 1))));
    await logged("the refused frame", "Inbound sync request failed", `peer=${me} `, "error=data too large");
    await assertChainValues(await requestValues(conn, T, T), T, 1);
    assert.equal(conn.status, "open");
    assert.equal(js.node.getConnections(node.bftAddr.getPeerId()).length, 1);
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
    for (let i = 0; i < 5; i++) conns.push(await js.node.dial(node.bftAddr, { force: true }));
    const refused = await burstUntilRefused(conns, 20);
    const line = ["Too many requests of this peer in service, refusing request", `peer_id=${me} `, "max_per_peer=10"];
    await until("a refusal logged for every empty answer", () => linesWith(...line).length === refused);
    assert.equal(linesWith("Too many requests in service, refusing request", `peer_id=${me} `).length, 0);
    assert.ok(conns.every((c) => c.status === "open"));
  });
});
