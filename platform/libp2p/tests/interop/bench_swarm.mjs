// The pinned js pair doing what bench/libp2p's swarm benchmark does, to set
// beside its figures: from a dial to the remote's identify answer (a fresh
// dialer each round, made before the clock starts), and the round trip of a
// 1-byte request on a stream of its own in 4-byte framing (the first one,
// which dials, left out). Prints one line per figure.
//
//   node bench_swarm.mjs [dials] [requests]

import { noise } from "@chainsafe/libp2p-noise";
import { yamux } from "@chainsafe/libp2p-yamux";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { identify } from "@libp2p/identify";
import { tcp } from "@libp2p/tcp";
import { createLibp2p } from "libp2p";

const RR = "/bench/rr/1";

async function node(listen) {
  return createLibp2p({
    privateKey: await generateKeyPair("Ed25519"),
    addresses: { listen: listen ? ["/ip4/127.0.0.1/tcp/0"] : [] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify({ protocolPrefix: "ipfs", agentVersion: "bench" }) },
    // Every dialler comes from the loopback: lift js's per-host rate limit
    // on inbound connections (5 a second), which would refuse them.
    connectionManager: { inboundConnectionThreshold: Number.MAX_SAFE_INTEGER },
  });
}

async function readAll(source) {
  const chunks = [];
  for await (const chunk of source) chunks.push(chunk.subarray());
  return Buffer.concat(chunks);
}

function frame(body) {
  const out = Buffer.alloc(4 + body.length);
  out.writeUInt32BE(body.length, 0);
  out.set(body, 4);
  return out;
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];

const dials = Number(process.argv[2] ?? 50);
const requests = Number(process.argv[3] ?? 201);

const server = await node(true);
await server.handle(RR, async ({ stream }) => {
  const request = await readAll(stream.source);
  await stream.sink([frame(request.subarray(4))]);
}, { maxInboundStreams: 1000 });
const address = server.getMultiaddrs()[0];

// Dial to identified.
const dialMs = [];
for (let i = 0; i < dials; i++) {
  const client = await node(false);
  const identified = new Promise((resolve) => {
    client.addEventListener("peer:identify", (e) => {
      if (e.detail.peerId.equals(server.peerId)) resolve();
    });
  });
  const t0 = process.hrtime.bigint();
  await client.dial(address);
  await identified;
  dialMs.push(Number(process.hrtime.bigint() - t0) / 1e6);
  await client.stop();
}
dialMs.sort((x, y) => x - y);
const dialMean = dialMs.reduce((x, y) => x + y, 0) / dialMs.length;
console.log(`js dial_to_identified_ms mean=${dialMean.toFixed(3)} p50=${percentile(dialMs, 0.5).toFixed(3)} ` +
            `p99=${percentile(dialMs, 0.99).toFixed(3)} n=${dialMs.length}`);

// 1-byte request-response round trips over one connection.
const client = await node(false);
const rtUs = [];
for (let i = 0; i < requests; i++) {
  const t0 = process.hrtime.bigint();
  const stream = await client.dialProtocol(address, RR, { maxOutboundStreams: 1000 });
  const reading = readAll(stream.source);
  await stream.sink([frame(Buffer.from([1]))]);
  const response = await reading;
  if (response.length !== 5 || response[4] !== 1) throw new Error("bad response");
  if (i > 0) rtUs.push(Number(process.hrtime.bigint() - t0) / 1e3);
}
rtUs.sort((x, y) => x - y);
console.log(`js request_response_1_byte_us p50=${percentile(rtUs, 0.5).toFixed(1)} ` +
            `p99=${percentile(rtUs, 0.99).toFixed(1)} n=${rtUs.length}`);
await client.stop();
await server.stop();
