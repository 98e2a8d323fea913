// Gossipsub RPCs and signed messages as js-libp2p's keys sign them, the
// judge of platform/libp2p's gossipsub codec: @libp2p/crypto signs the
// "libp2p-pubsub:" payload with Ed25519 (deterministic, so our signatures
// must match byte for byte) and secp256k1 (ours must verify them), and
// protons-runtime's writer lays out the proto2 messages.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { generateKeyPairFromSeed, privateKeyFromRaw, publicKeyToProtobuf } from '@libp2p/crypto/keys';
import { peerIdFromPrivateKey } from '@libp2p/peer-id';
import { PeerRecord, RecordEnvelope } from '@libp2p/peer-record';
import { multiaddr } from '@multiformats/multiaddr';
import { encodeMessage, message } from 'protons-runtime';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../platform/libp2p/tests/data/gossipsub_messages.json');

// Deterministic bytes (xorshift32): rerunning reproduces the file.
let state = 0x2b7e1516;
function nextByte() {
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state & 0xff;
}
function randomBytes(n) {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = nextByte();
  return b;
}
const hex = (b) => Buffer.from(b).toString('hex');
const text = (s) => new TextEncoder().encode(s);
function concat(...parts) {
  const total = parts.reduce((n, p) => n + p.length, 0);
  const o = new Uint8Array(total);
  let at = 0;
  for (const p of parts) { o.set(p, at); at += p.length; }
  return o;
}
function varint(n) {
  const b = [];
  while (n >= 0x80) { b.push((n & 0x7f) | 0x80); n = Math.floor(n / 128); }
  b.push(n);
  return new Uint8Array(b);
}
function seqnoBytes(v) {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, v, false);
  return b;
}

// proto2: a field that is set is written, empty or not.
function codec(write) {
  return message((obj, w, opts = {}) => {
    if (opts.lengthDelimited !== false) w.fork();
    write(obj, w);
    if (opts.lengthDelimited !== false) w.ldelim();
  }, () => { throw new Error('encode only'); });
}
const bytesField = (w, tag, v) => { if (v != null) { w.uint32(tag); w.bytes(v); } };
const stringField = (w, tag, v) => { if (v != null) { w.uint32(tag); w.string(v); } };
const repeated = (w, tag, items, c) => { for (const v of items ?? []) { w.uint32(tag); c.encode(v, w); } };

const MessageCodec = codec((o, w) => {
  bytesField(w, 10, o.from); bytesField(w, 18, o.data); bytesField(w, 26, o.seqno);
  w.uint32(34); w.string(o.topic ?? '');
  bytesField(w, 42, o.signature); bytesField(w, 50, o.key);
});
const SubOptsCodec = codec((o, w) => {
  if (o.subscribe != null) { w.uint32(8); w.bool(o.subscribe); }
  stringField(w, 18, o.topicid);
});
const IHaveCodec = codec((o, w) => { stringField(w, 10, o.topicID); for (const id of o.messageIDs ?? []) bytesField(w, 18, id); });
const IWantCodec = codec((o, w) => { for (const id of o.messageIDs ?? []) bytesField(w, 10, id); });
const GraftCodec = codec((o, w) => { stringField(w, 10, o.topicID); });
const PeerInfoCodec = codec((o, w) => { bytesField(w, 10, o.peerID); bytesField(w, 18, o.signedPeerRecord); });
const PruneCodec = codec((o, w) => {
  stringField(w, 10, o.topicID);
  repeated(w, 18, o.peers, PeerInfoCodec);
  if (o.backoff != null) { w.uint32(24); w.uint64(o.backoff); }
});
const IDontWantCodec = codec((o, w) => { for (const id of o.messageIDs ?? []) bytesField(w, 10, id); });
const ControlCodec = codec((o, w) => {
  repeated(w, 10, o.ihave, IHaveCodec); repeated(w, 18, o.iwant, IWantCodec);
  repeated(w, 26, o.graft, GraftCodec); repeated(w, 34, o.prune, PruneCodec);
  repeated(w, 42, o.idontwant, IDontWantCodec);
});
const RpcCodec = codec((o, w) => {
  repeated(w, 10, o.subscriptions, SubOptsCodec);
  repeated(w, 18, o.publish, MessageCodec);
  if (o.control != null) { w.uint32(26); ControlCodec.encode(o.control, w); }
});

const PREFIX = text('libp2p-pubsub:');

async function signed(key, topic, data, seqno, withKey) {
  const id = peerIdFromPrivateKey(key);
  const unsigned = { from: id.toMultihash().bytes, data, seqno: seqnoBytes(seqno), topic };
  const payload = concat(PREFIX, encodeMessage(unsigned, MessageCodec));
  const signature = await key.sign(payload);
  const msg = { ...unsigned, signature };
  if (withKey) msg.key = publicKeyToProtobuf(key.publicKey);
  const rpc = encodeMessage({ publish: [msg] }, RpcCodec);
  return {
    topic, data: hex(data), seqno: seqno.toString(),
    peer_id: id.toString(),
    signing_payload: hex(payload),
    signature: hex(signature),
    message: hex(encodeMessage(msg, MessageCodec)),
    rpc_frame: hex(concat(varint(rpc.length), rpc)),
  };
}

const ed25519 = [];
const cases = [
  ['/consensus', 40, 1n, false],
  ['/proposal_parts', 0, 0n, false],
  ['/liveness', 300, 0x8000000000000005n, false],
  ['', 3, 0xffffffffffffffffn, true],
];
for (const [topic, size, seqno, withKey] of cases) {
  const seed = randomBytes(32);
  const key = await generateKeyPairFromSeed('Ed25519', seed);
  ed25519.push({ seed: hex(seed), ...(await signed(key, topic, randomBytes(size), seqno, withKey)) });
}

const secp256k1 = [];
for (let i = 0; i < 2; i++) {
  const key = privateKeyFromRaw(randomBytes(32));
  if (key.type !== 'secp256k1') throw new Error('expected a secp256k1 key');
  secp256k1.push(await signed(key, '/consensus', randomBytes(17 + i), BigInt(i + 7), i === 1));
}

// Every control message, with a peer-exchange record in the PRUNE.
const pxKey = await generateKeyPairFromSeed('Ed25519', randomBytes(32));
const pxId = peerIdFromPrivateKey(pxKey);
const record = new PeerRecord({ peerId: pxId, multiaddrs: [multiaddr('/ip4/127.0.0.1/tcp/27000')], seqNumber: 3n });
const envelope = await RecordEnvelope.seal(record, pxKey);
const ids = [randomBytes(8), randomBytes(8), randomBytes(8)];
const controlRpc = encodeMessage({
  subscriptions: [{ subscribe: true, topicid: '/consensus' }, { subscribe: false, topicid: '/liveness' }],
  control: {
    ihave: [{ topicID: '/consensus', messageIDs: [ids[0], ids[1]] }],
    iwant: [{ messageIDs: [ids[2]] }],
    graft: [{ topicID: '/proposal_parts' }],
    prune: [
      { topicID: '/consensus', peers: [{ peerID: pxId.toMultihash().bytes, signedPeerRecord: envelope.marshal() }], backoff: 60n },
      { topicID: '/liveness' },
    ],
    idontwant: [{ messageIDs: [ids[0]] }],
  },
}, RpcCodec);

const doc = {
  generated_by: 'tools/oracles/gossipsub_messages.mjs; do not edit',
  ed25519,
  secp256k1,
  control: {
    rpc: hex(controlRpc),
    message_ids: ids.map(hex),
    px_peer_id: hex(pxId.toMultihash().bytes),
    px_envelope: hex(envelope.marshal()),
  },
};
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 2) + '\n');
