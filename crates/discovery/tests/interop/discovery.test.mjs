// Discovery with its switch on against js-libp2p's kad-dht on the discovery
// Kademlia protocol: our nodes bootstrap through a js node, fill their
// k-buckets with the js and our peers it knows and connect to each other;
// js finds one of ours through ours; our Peers and Connect requests to js
// nodes, which lack the protocol, are given up.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import readline from "node:readline";
import { after, describe, test } from "node:test";

import { noise } from "@chainsafe/libp2p-noise";
import { yamux } from "@chainsafe/libp2p-yamux";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { identify } from "@libp2p/identify";
import { kadDHT, passthroughMapper } from "@libp2p/kad-dht";
import { peerIdFromString } from "@libp2p/peer-id";
import { ping } from "@libp2p/ping";
import { tcp } from "@libp2p/tcp";
import { multiaddr } from "@multiformats/multiaddr";
import { createLibp2p } from "libp2p";

const KAD = "/rarodadezuva-discovery/kad/v1beta1";
const BIN = process.env.TESSARIL_DISCOVERY_PEER;
if (!BIN) throw new Error("TESSARIL_DISCOVERY_PEER names the built discovery peer program");

async function jsNode() {
  const node = await createLibp2p({
    privateKey: await generateKeyPair("Ed25519"),
    addresses: { listen: ["/ip4/127.0.0.1/tcp/0"] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify(),
      ping: ping(),
      // Its default mapper drops loopback addresses, all these nodes have.
      dht: kadDHT({ protocol: KAD, clientMode: false, peerInfoMapper: passthroughMapper }),
    },
  });
  return { node, id: node.peerId.toString(), address: node.getMultiaddrs()[0].toString() };
}

function ours(outbound, bootstrap) {
  const child = spawn(BIN, [String(outbound), ...bootstrap], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(line);
    for (const w of [...waiters])
      if (w.re.test(line)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(line);
      }
  });
  const waitFor = (re, ms = 40_000, from = 0) => {
    const seen = lines.slice(from).find((l) => re.test(l));
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      waiters.push({ re, resolve });
      setTimeout(() => reject(new Error(`no line ${re} within ${ms} ms; got:\n${lines.join("\n")}`)), ms).unref();
    });
  };
  const ask = async (command, re) => {
    const from = lines.length;
    child.stdin.write(command + "\n");
    return waitFor(re, 10_000, from);
  };
  return {
    lines, waitFor, ask,
    ready: waitFor(/^listening /).then((l) => {
      const address = l.slice("listening ".length);
      return { address, id: address.split("/p2p/")[1] };
    }),
    stop: () => new Promise((resolve) => {
      child.on("exit", resolve);
      child.stdin.end();
    }),
  };
}

async function until(check, ms = 30_000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe("discovery with js-libp2p kad-dht", () => {
  const stops = [];
  after(async () => {
    for (const stop of stops.reverse()) await stop();
  });

  test("our nodes bootstrap through js, find each other and js finds ours through ours", async () => {
    const j1 = await jsNode(), j2 = await jsNode(), j3 = await jsNode();
    stops.push(() => j1.node.stop(), () => j2.node.stop(), () => j3.node.stop());
    await j2.node.dial(multiaddr(j1.address));
    await j3.node.dial(multiaddr(j1.address));
    await until(() => j1.node.services.dht.routingTable.size >= 2);

    // Eight outbound peers wanted, fewer to be had: the bootstrap ends in an
    // extension, whose Peers requests and then Connect requests reach the js
    // nodes too.
    const c1 = ours(8, [j1.address]);
    stops.push(c1.stop);
    const me1 = await c1.ready;
    await c1.waitFor(/^log Discovery bootstrap done in \d+ms, found \d+ peers$/);
    const c2 = ours(8, [j1.address]);
    stops.push(c2.stop);
    const me2 = await c2.ready;
    await c2.waitFor(/^log Discovery bootstrap done in \d+ms, found \d+ peers$/);

    // Our k-buckets hold the js peers the bootstrap node knows, and ours.
    for (const c of [c1, c2]) {
      await until(async () => {
        const ids = (await c.ask("kbuckets", /^kbuckets/)).split(" ").slice(1);
        return [j1.id, j2.id, j3.id].every((id) => ids.includes(id)) && ids.includes(c === c1 ? me2.id : me1.id);
      });
    }
    // The two of ours are connected: each asked the other for a lasting connection.
    await c1.waitFor(new RegExp(`^log Requesting persistent connection to peer ${me2.id}, retry #0$`));
    await c2.waitFor(new RegExp(`^log Requesting persistent connection to peer ${me1.id}, retry #0$`));

    // js finds one of ours through the other of ours.
    const j4 = await jsNode();
    stops.push(() => j4.node.stop());
    await j4.node.dial(multiaddr(me2.address));
    await until(() => j4.node.services.dht.routingTable.size >= 1);
    let found;
    for await (const ev of j4.node.services.dht.findPeer(peerIdFromString(me1.id))) {
      if (ev.name === "FINAL_PEER") {
        found = ev.peer;
        break;
      }
    }
    assert.ok(found, "js found our node");
    assert.equal(found.id.toString(), me1.id);

    // The js nodes lack the request-response protocol: our requests to them
    // are given up after their trials.
    for (const js of [j1, j2, j3]) {
      await c1.waitFor(new RegExp(`^log Failed to send connect request to ${js.id} after 3 trials$`));
    }
    await c1.waitFor(new RegExp(`^log Failed to send peers request to ${j1.id} after 5 trials$`));
    const counters = await c1.ask("counters", /^counters/);
    const n = Object.fromEntries(counters.split(" ").slice(1).map((kv) => {
      const [k, v] = kv.split("=");
      return [k, Number(v)];
    }));
    assert.ok(n.failed_connect >= 3 && n.rejected >= n.failed_connect, counters);
    assert.ok(n.failed_peers >= 1, counters);
    assert.ok(c1.lines.includes("log Outbound request to failed: the peer supports none of the request protocols"), c1.lines.join("\n"));
  });
});
