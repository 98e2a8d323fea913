// Kademlia DHT messages laid out by protons-runtime's proto3 writer, with
// peer ids and multiaddresses as js-libp2p writes them: the judge of
// platform/libp2p's Kademlia codec.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys';
import { peerIdFromPrivateKey } from '@libp2p/peer-id';
import { multiaddr } from '@multiformats/multiaddr';
import { encodeMessage, message } from 'protons-runtime';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../platform/libp2p/tests/data/kad_messages.json');
const hex = (b) => Buffer.from(b).toString('hex');
const text = (s) => new TextEncoder().encode(s);

function codec(write) {
  return message((obj, w, opts = {}) => {
    if (opts.lengthDelimited !== false) w.fork();
    write(obj, w);
    if (opts.lengthDelimited !== false) w.ldelim();
  }, () => { throw new Error('encode only'); });
}
// proto3: scalars at their default are left out; repeated and message
// fields are written when present.
const RecordCodec = codec((o, w) => {
  if (o.key?.length) { w.uint32(10); w.bytes(o.key); }
  if (o.value?.length) { w.uint32(18); w.bytes(o.value); }
  if (o.timeReceived) { w.uint32(42); w.string(o.timeReceived); }
});
const PeerCodec = codec((o, w) => {
  if (o.id?.length) { w.uint32(10); w.bytes(o.id); }
  for (const a of o.addrs ?? []) { w.uint32(18); w.bytes(a); }
  if (o.connection) { w.uint32(24); w.int32(o.connection); }
});
const MessageCodec = codec((o, w) => {
  if (o.type) { w.uint32(8); w.int32(o.type); }
  if (o.key?.length) { w.uint32(18); w.bytes(o.key); }
  if (o.record != null) { w.uint32(26); RecordCodec.encode(o.record, w); }
  for (const p of o.closerPeers ?? []) { w.uint32(66); PeerCodec.encode(p, w); }
  for (const p of o.providerPeers ?? []) { w.uint32(74); PeerCodec.encode(p, w); }
  if (o.clusterLevelRaw) { w.uint32(80); w.int32(o.clusterLevelRaw); }
});

const ids = [];
for (let i = 1; i <= 3; i++) {
  const seed = new Uint8Array(32).fill(i);
  ids.push(peerIdFromPrivateKey(await generateKeyPairFromSeed('Ed25519', seed)));
}
const peer = (id, addrs, connection) => ({
  id: id.toMultihash().bytes, addrs: addrs.map((a) => multiaddr(a).bytes), connection,
});

const cases = [
  { name: 'FIND_NODE request', msg: { type: 4, key: ids[0].toMultihash().bytes } },
  {
    name: 'FIND_NODE response',
    msg: {
      type: 4, key: ids[0].toMultihash().bytes,
      closerPeers: [
        peer(ids[1], ['/ip4/127.0.0.1/tcp/27000', '/ip6/::1/tcp/27001'], 1),
        peer(ids[2], [], 0),
      ],
    },
  },
  { name: 'PUT_VALUE', msg: { type: 0, key: text('/v/key'), record: { key: text('/v/key'), value: text('value'), timeReceived: '2026-12-19T13:00:00.000Z' } } },
  { name: 'GET_PROVIDERS response', msg: { type: 3, key: text('cid'), providerPeers: [peer(ids[2], ['/ip4/10.0.0.2/tcp/4001'], 2)] } },
  { name: 'PING with a cluster level', msg: { type: 5, clusterLevelRaw: 7 } },
  { name: 'negative cluster level', msg: { type: 1, key: text('k'), clusterLevelRaw: -1 } },
];

const doc = {
  generated_by: 'tools/oracles/kad_messages.mjs; do not edit',
  peer_ids: ids.map((id) => hex(id.toMultihash().bytes)),
  messages: cases.map(({ name, msg }) => ({ name, message: hex(encodeMessage(msg, MessageCodec)) })),
};
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 2) + '\n');
