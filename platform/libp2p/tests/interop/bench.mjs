// One-stream throughput of the pinned js pair on the loopback, to set
// beside bench/libp2p's figures: 16 MiB per round over one Yamux stream in
// Noise, js dialling js. Prints MB/s per round and the median.
//
//   node bench.mjs [rounds]

import { noise } from "@chainsafe/libp2p-noise";
import { yamux } from "@chainsafe/libp2p-yamux";
import { generateKeyPair } from "@libp2p/crypto/keys";
import { tcp } from "@libp2p/tcp";
import { createLibp2p } from "libp2p";

const TRANSFER = 16 * 1024 * 1024;
const CHUNK = 256 * 1024;
const PROTOCOL = "/bench/1.0.0";

async function node() {
  return createLibp2p({
    privateKey: await generateKeyPair("Ed25519"),
    addresses: { listen: ["/ip4/127.0.0.1/tcp/0"] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
  });
}

const a = await node();
const b = await node();
let done;
await b.handle(PROTOCOL, async ({ stream }) => {
  let got = 0;
  for await (const chunk of stream.source) {
    got += chunk.byteLength;
    while (got >= TRANSFER) {
      got -= TRANSFER;
      done();
    }
  }
});
const stream = await a.dialProtocol(b.getMultiaddrs()[0], PROTOCOL);
const chunk = new Uint8Array(CHUNK).fill(0xa5);
const rounds = Number(process.argv[2] ?? 10);
const rates = [];
// One long-lived sink fed round by round, so every round uses the one stream.
let feed;
const source = (async function* () {
  for (;;) {
    const n = await new Promise((resolve) => { feed = resolve; });
    if (n === 0) return;
    for (let sent = 0; sent < TRANSFER; sent += CHUNK) yield chunk;
  }
})();
const sinking = stream.sink(source);
for (let r = 0; r < rounds; r++) {
  const finished = new Promise((resolve) => { done = resolve; });
  const t0 = process.hrtime.bigint();
  await new Promise((resolve) => setImmediate(resolve));
  feed(1);
  await finished;
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  rates.push(TRANSFER / seconds / 1e6);
  console.log(`round ${r}: ${(TRANSFER / seconds / 1e6).toFixed(1)} MB/s`);
}
rates.sort((x, y) => x - y);
console.log(`js pair one-stream throughput, median: ${rates[Math.floor(rates.length / 2)].toFixed(1)} MB/s`);
feed(0);
await sinking.catch(() => {});
await a.stop();
await b.stop();
