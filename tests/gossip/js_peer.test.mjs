// A js-libp2p peer against a real tessaril node on the gossip network: what
// identify announces, the sync protocol's answers (checked against the
// JSON-RPC server's blocks), a transaction the js peer signs and gossips,
// and garbage of every kind, each of which costs that peer a stream or a
// connection at most while the node keeps serving the others and logs
// nothing above debug.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { RPC } from "@chainsafe/libp2p-gossipsub/message";
import { noise } from "@chainsafe/libp2p-noise";
import { yamux } from "@chainsafe/libp2p-yamux";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { peerIdFromPrivateKey } from "@libp2p/peer-id";
import { tcp } from "@libp2p/tcp";
import cbor from "cbor";
import { ethers } from "ethers";
import { createLibp2p } from "libp2p";

import { rssBytes } from "../interop/harness.mjs";
import {
  BLOCKS_TOPIC, MAX_FRAME, STREAM_LIMITS, SYNC, TXS_TOPIC, loudLines, payloadId, readAll, sleep,
  startGossipNode, startJsPeer, syncExchange, until, varint,
} from "./peers.mjs";

const GET_HEAD = cbor.encode("GetHead");
const hex = (b) => "0x" + Buffer.from(b).toString("hex");

/// A peer with transport, encryption and multiplexing only: it speaks
/// whatever protocol it opens a stream of, byte by byte.
async function startRawPeer(key) {
  return createLibp2p({
    privateKey: key ?? (await generateKeyPair("Ed25519")),
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
  });
}

/// The node's transaction JSON for an ethers-signed EIP-1559 transfer.
function txJson(signed) {
  const t = ethers.Transaction.from(signed);
  return JSON.stringify({
    NewTransaction: {
      kind: { Eip1559: { max_fee_per_gas: Number(t.maxFeePerGas), max_priority_fee_per_gas: Number(t.maxPriorityFeePerGas) } },
      chain_id: Number(t.chainId),
      nonce: t.nonce,
      gas_limit: Number(t.gasLimit),
      to: t.to.toLowerCase(),
      value: "0x" + t.value.toString(16),
      input: "0x",
      signature: { r: t.signature.r, s: t.signature.s, y_parity: t.signature.yParity === 1 },
    },
  });
}

/// A block far ahead of any chain, sealed with junk.
function farAheadBlock(number) {
  const zeros = (n) => "0x" + "00".repeat(n);
  const header = [zeros(32), zeros(32), zeros(20), zeros(32), zeros(32), zeros(32), zeros(256), "0x0", number,
    30000000, 0, Math.floor(Date.now() / 1000), "0x", zeros(32), 0, 1000000000];
  return `{"NewBlock":{"header":${JSON.stringify(header)},"transactions":[],"seal":{"r":"0x1","s":"0x2","y_parity":false}}}`;
}

/// The block hash a header's fields give: keccak-256 of their RLP list.
function headerHash(h) {
  const n = (v) => ethers.toBeArray(BigInt(v));
  const nonce = Buffer.alloc(8);
  nonce.writeBigUInt64BE(BigInt(h.nonce));
  return ethers.keccak256(ethers.encodeRlp([
    hex(h.parent_hash), hex(h.ommers_hash), hex(h.beneficiary), hex(h.state_root), hex(h.transactions_root),
    hex(h.receipts_root), hex(h.logs_bloom), hex(n(BigInt(hex(h.difficulty)))), hex(n(h.number)), hex(n(h.gas_limit)),
    hex(n(h.gas_used)), hex(n(h.timestamp)), hex(h.extra_data), hex(h.mix_hash), hex(nonce), hex(n(h.base_fee_per_gas)),
  ]));
}

describe("a js-libp2p peer on the gossip network", () => {
  let node, js, conn, wallet, provider;
  const recipient = ethers.Wallet.createRandom().address;

  before(async () => {
    node = await startGossipNode();
    js = await startJsPeer();
    conn = await js.node.dial(node.p2p);
    provider = new ethers.JsonRpcProvider(node.url, undefined, { staticNetwork: true });
    wallet = new ethers.Wallet(node.privateKey, provider);
  });
  after(async () => {
    await js?.node.stop();
    await node?.stop();
  });

  test("the message id matches the vectors", () => {
    assert.equal(Buffer.from(payloadId(Buffer.alloc(0))).toString("hex"), "bd60acb658c79e45");
    assert.equal(Buffer.from(payloadId(Buffer.from("abc"))).toString("hex"), "4aa3e4b34416e6c9");
  });

  test("identify announces /tessaril/1.0.0, both gossip versions and sync, no Kademlia", async () => {
    let peer;
    await until("identify", async () => {
      peer = await js.node.peerStore.get(conn.remotePeer);
      // the protocols can be stored before identify's metadata
      return peer.protocols.includes(SYNC) && peer.metadata.has("ProtocolVersion");
    });
    assert.equal(Buffer.from(peer.metadata.get("ProtocolVersion")).toString(), "/tessaril/1.0.0");
    for (const p of ["/meshsub/1.1.0", "/meshsub/1.2.0", "/ipfs/id/1.0.0"]) assert.ok(peer.protocols.includes(p), p);
    assert.ok(!peer.protocols.some((p) => p.includes("/kad/")), peer.protocols.join(" "));
    assert.equal(conn.remotePeer.toString(), node.peerId);
  });

  test("a transaction the js peer signs and gossips reaches the pool, is mined and its block comes back", async () => {
    await until("the node on the transactions topic", () =>
      js.node.services.pubsub.getSubscribers(TXS_TOPIC).some((p) => p.equals(conn.remotePeer)));
    const signed = await wallet.signTransaction(await wallet.populateTransaction({ to: recipient, value: 5n, type: 2 }));
    const hash = ethers.keccak256(signed);
    await js.node.services.pubsub.publish(TXS_TOPIC, Buffer.from(txJson(signed)));
    // polled: ethers' waitForTransaction can miss the one block this makes
    let receipt;
    await until("the receipt", async () => (receipt = await provider.getTransactionReceipt(hash)), 30000);
    assert.equal(receipt.status, 1);
    await until("the block by gossip", () =>
      js.received.some((r) => r.topic === BLOCKS_TOPIC && r.text.includes(`"number":${receipt.blockNumber},`) &&
        r.text.includes(`"to":"${recipient.toLowerCase()}"`)));
  });

  test("GetHead and GetBlocks are answered; the headers hash to the RPC's block hashes", async () => {
    const head = cbor.decodeFirstSync(await syncExchange(conn, GET_HEAD));
    const number = await provider.getBlockNumber();
    assert.ok(number >= 1);
    assert.equal(Number(head.Head.number), number);
    const answer = cbor.decodeFirstSync(await syncExchange(conn, cbor.encode({ GetBlocks: { from: 1, to: number + 5 } })));
    assert.equal(answer.Blocks.length, number);
    for (const [i, b] of answer.Blocks.entries()) {
      const rpc = await node.rpc("eth_getBlockByNumber", ["0x" + (i + 1).toString(16), false]);
      assert.equal(Number(b.header.number), i + 1);
      assert.equal(headerHash(b.header), rpc.hash, `block ${i + 1}`);
      assert.equal(b.transactions.length, rpc.transactions.length);
    }
    // A trailing line break after the value is not looked at.
    const again = cbor.decodeFirstSync(await syncExchange(conn, Buffer.concat([GET_HEAD, Buffer.from("\n")])));
    assert.equal(Number(again.Head.number), number);
  });

  describe("garbage", () => {
    let mark;
    before(() => { mark = node.log().length; });

    test("a payload that is no message: no event, no line", async () => {
      await js.node.services.pubsub.publish(BLOCKS_TOPIC, Buffer.from("not a message"));
      await js.node.services.pubsub.publish(TXS_TOPIC, Buffer.from("{\"NewTransaction\":7}"));
      await sleep(1000);
      const lines = node.log().slice(mark).split("\n").filter((l) => / (tessaril|tessaril_p2p::network): /.test(l));
      assert.deepEqual(lines, []);
    });

    test("an unsigned message is dropped: its transaction reaches the pool only when signed", async () => {
      const key = await generateKeyPair("Ed25519");
      const raw = await startRawPeer(key);
      try {
        const c = await raw.dial(node.p2p);
        const signed = await wallet.signTransaction(await wallet.populateTransaction({ to: recipient, value: 6n, type: 2 }));
        const hash = ethers.keccak256(signed);
        const data = Buffer.from(txJson(signed));
        const frame = (m) => {
          const rpc = RPC.encode({ subscriptions: [], messages: [m] });
          return Buffer.concat([varint(rpc.length), Buffer.from(rpc)]);
        };
        const stream = await c.newStream("/meshsub/1.1.0", STREAM_LIMITS);
        await stream.sink([frame({ data, topic: TXS_TOPIC })]);
        await sleep(1500);
        assert.equal(await node.rpc("eth_getTransactionByHash", [hash]), null);
        // The same payload signed by the raw peer: taken.
        const seqno = Buffer.alloc(8);
        seqno.writeBigUInt64BE(1n, 0);
        const unsigned = { from: peerIdFromPrivateKey(key).toMultihash().bytes, data, seqno, topic: TXS_TOPIC };
        const signature = await key.sign(Buffer.concat([Buffer.from("libp2p-pubsub:"), RPC.Message.encode(unsigned)]));
        const again = await c.newStream("/meshsub/1.1.0", STREAM_LIMITS);
        await again.sink([frame({ ...unsigned, signature })]);
        await until("the signed copy in the pool", async () => (await node.rpc("eth_getTransactionByHash", [hash])) !== null);
      } finally {
        await raw.stop();
      }
    });

    test("a far-ahead block with a junk seal: one debug line, GetHead to all peers, no hold-back", async () => {
      const asked = js.syncRequests.length;
      const from = node.log().length;
      await js.node.services.pubsub.publish(BLOCKS_TOPIC, Buffer.from(farAheadBlock(1_000_000)));
      await until("the GetHead to all peers", () =>
        js.syncRequests.slice(asked).some((b) => b.equals(GET_HEAD)));
      const lines = node.log().slice(from).split("\n");
      assert.equal(lines.filter((l) => l.includes("DEBUG tessaril: rejected peer block #1000000: ")).length, 1,
        lines.join("\n"));
      // Production goes on: a transfer sent now is mined.
      const tx = await wallet.sendTransaction({ to: recipient, value: 7n });
      assert.equal((await tx.wait(1, 30000)).status, 1);
      assert.ok(!node.log().slice(from).includes("not producing"), "held back by a junk block");
    });

    test("a frame claiming over 10 MiB on a raw /meshsub/1.1.0 stream is closed before it is read", async () => {
      const raw = await startRawPeer();
      try {
        const before = rssBytes(node.pid);
        const c = await raw.dial(node.p2p);
        const stream = await c.newStream("/meshsub/1.1.0", STREAM_LIMITS);
        let release;
        const held = new Promise((r) => { release = r; });
        // Our side stays open: the node must end the stream itself.
        stream.sink((async function* () {
          yield Buffer.concat([varint(MAX_FRAME + 1), Buffer.alloc(64, 0x0a)]);
          await held;
        })()).catch(() => {});
        const start = Date.now();
        await readAll(stream.source).catch(() => {});
        release();
        assert.ok(Date.now() - start < 5000, "the stream stayed open");
        assert.ok(rssBytes(node.pid) - before < 8 * 1024 * 1024, "the claimed frame was allocated");
      } finally {
        await raw.stop();
      }
    });

    test("a sync body that is no CBOR gets no answer", async () => {
      const raw = await startRawPeer();
      try {
        const c = await raw.dial(node.p2p);
        for (const body of [Buffer.from([0xff, 0xfe, 0x00]), Buffer.from("GetHead"), Buffer.from([0x9f, 0x9f, 0x9f])]) {
          const answer = await syncExchange(c, body).catch(() => Buffer.alloc(0));
          assert.equal(answer.length, 0, hex(body));
        }
        // The same connection's next good request is served.
        assert.ok(cbor.decodeFirstSync(await syncExchange(c, GET_HEAD)).Head);
      } finally {
        await raw.stop();
      }
    });

    test("150 bodies that never half-close: 100 held until 10 s, the rest refused, memory flat", async () => {
      const raw = await startRawPeer();
      try {
        const c = await raw.dial(node.p2p);
        assert.ok(cbor.decodeFirstSync(await syncExchange(c, GET_HEAD)).Head);  // the connection is up
        const before = rssBytes(node.pid);
        let release;
        const held = new Promise((r) => { release = r; });
        const start = Date.now();
        const ends = await Promise.all(Array.from({ length: 150 }, async () => {
          let stream;
          try {
            stream = await c.newStream(SYNC, STREAM_LIMITS);
          } catch {
            return { at: Date.now() - start, answered: false };  // reset while negotiating
          }
          stream.sink((async function* () {
            yield GET_HEAD;
            await held;
          })()).catch(() => {});
          const answer = await readAll(stream.source).catch(() => Buffer.alloc(0));
          return { at: Date.now() - start, answered: answer.length > 0 };
        }));
        release();
        assert.equal(ends.filter((e) => e.answered).length, 0);
        const freedAtTimeout = ends.filter((e) => e.at >= 9000 && e.at < 20000).length;
        const refused = ends.filter((e) => e.at < 5000).length;
        assert.equal(freedAtTimeout, 100, JSON.stringify(ends.map((e) => e.at)));
        assert.equal(refused, 50);
        assert.ok(rssBytes(node.pid) - before < 16 * 1024 * 1024, "memory grew");
        // Freed: the same connection is served again.
        assert.ok(cbor.decodeFirstSync(await syncExchange(c, GET_HEAD)).Head);
      } finally {
        await raw.stop();
      }
    });

    test("the other peer is still served and nothing above debug was logged", async () => {
      const head = cbor.decodeFirstSync(await syncExchange(conn, GET_HEAD));
      assert.equal(Number(head.Head.number), await provider.getBlockNumber());
      assert.deepEqual(loudLines(node.log(), mark), []);
      assert.ok(!node.exitedEarly());
    });
  });
});
