// Identity keys, peer ids, multiaddresses and signed peer records as
// js-libp2p writes them, the judge of platform/libp2p: seed -> key protobufs
// and peer ids (Ed25519, secp256k1) with signatures to verify, multiaddr
// text <-> bytes, a js-signed peer record envelope, the ECDSA and other
// libp2p's published peer-id test vectors, and identity multihashes around
// the 42-byte inline limit.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  generateKeyPairFromSeed, privateKeyFromRaw, privateKeyFromProtobuf,
  privateKeyToProtobuf, publicKeyToProtobuf, publicKeyFromProtobuf,
} from '@libp2p/crypto/keys';
import { peerIdFromPrivateKey, peerIdFromPublicKey, peerIdFromMultihash, peerIdFromString } from '@libp2p/peer-id';
import { PeerRecord, RecordEnvelope } from '@libp2p/peer-record';
import { multiaddr } from '@multiformats/multiaddr';
import * as Digest from 'multiformats/hashes/digest';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../platform/libp2p/tests/data/libp2p_keys.json');

// Deterministic bytes (xorshift32): rerunning reproduces the file.
let state = 0x6c1b2a37;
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
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const text = (s) => new TextEncoder().encode(s);

const ed25519 = [];
for (let i = 0; i < 8; i++) {
  const seed = randomBytes(32);
  const key = await generateKeyPairFromSeed('Ed25519', seed);
  const id = peerIdFromPrivateKey(key);
  const message = randomBytes(i * 7);
  ed25519.push({
    seed: hex(seed),
    private_protobuf: hex(privateKeyToProtobuf(key)),
    public_protobuf: hex(publicKeyToProtobuf(key.publicKey)),
    peer_id: id.toString(),
    peer_id_bytes: hex(id.toMultihash().bytes),
    message: hex(message),
    signature: hex(await key.sign(message)),
  });
}

const secp256k1 = [];
for (let i = 0; i < 8; i++) {
  const secret = randomBytes(32);
  const key = privateKeyFromRaw(secret);
  if (key.type !== 'secp256k1') throw new Error('expected a secp256k1 key');
  const id = peerIdFromPrivateKey(key);
  const message = randomBytes(i * 5 + 1);
  secp256k1.push({
    secret: hex(secret),
    public_protobuf: hex(publicKeyToProtobuf(key.publicKey)),
    peer_id: id.toString(),
    peer_id_bytes: hex(id.toMultihash().bytes),
    message: hex(message),
    signature: hex(await key.sign(message)),
  });
}

// libp2p's published peer-id test vectors. js writes ECDSA public keys in its
// own non-SPKI form and its peer ids refuse them, so the ECDSA peer id is
// the SHA2-256 multihash of the vectors' public key protobuf, which
// js's peerIdFromMultihash accepts as a hashed id.
const spec = {
  ecdsa_private: '08031279307702010104203E5B1FE9712E6C314942A750BD67485DE3C1EFE85B1BFB520AE8F9AE3DFA4A4CA00A06082A8648CE3D030107A14403420004DE3D300FA36AE0E8F5D530899D83ABAB44ABF3161F162A4BC901D8E6ECDA020E8B6D5F8DA30525E71D6851510C098E5C47C646A597FB4DCEC034E9F77C409E62'.toLowerCase(),
  ecdsa_public: '0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab44abf3161f162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62',
  ed25519_private: '080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e',
  ed25519_public: '080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e',
  secp256k1_private: '0802122053DADF1D5A164D6B4ACDB15E24AA4C5B1D3461BDBD42ABEDB0A4404D56CED8FB'.toLowerCase(),
  secp256k1_public: '08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99',
};
{
  const { sha256 } = await import('multiformats/hashes/sha2');
  const digest = await sha256.digest(unhex(spec.ecdsa_public));
  const id = peerIdFromMultihash(digest);
  spec.ecdsa_peer_id = id.toString();
  spec.ecdsa_peer_id_bytes = hex(id.toMultihash().bytes);
  for (const name of ['ed25519', 'secp256k1']) {
    const key = privateKeyFromProtobuf(unhex(spec[`${name}_private`]));
    if (hex(publicKeyToProtobuf(key.publicKey)) !== spec[`${name}_public`]) throw new Error(`${name} vector`);
    spec[`${name}_peer_id`] = peerIdFromPrivateKey(key).toString();
  }
}

// Identity multihashes of real key protobufs, and of lengths around the
// 42-byte limit: js takes an identity id only when it holds a key, so the
// lengths past the limit are judged by the inline rule itself.
const identity = [];
for (const len of [0, 1, 36, 37, 41, 42, 43, 44, 64]) {
  const digest = Digest.create(0x00, randomBytes(len));
  identity.push({ length: len, multihash: hex(digest.bytes), accepted: len <= 42 });
}

const multiaddrs = [];
const peer = ed25519[0].peer_id;
const hashedPeer = spec.ecdsa_peer_id;
for (const t of [
  '/ip4/127.0.0.1/tcp/27000',
  '/ip4/0.0.0.0/tcp/0',
  '/ip4/255.255.255.255/udp/65535/quic-v1',
  '/ip4/10.1.2.3/udp/4001/quic',
  '/ip6/::1/tcp/1',
  '/ip6/::/tcp/443',
  '/ip6/2001:db8::8a2e:370:7334/tcp/8080',
  '/ip6/2001:db8:0:0:1:0:0:1/udp/9/quic-v1',
  '/ip6/fe80::1:0:0:0/tcp/5',
  '/dns/example.com/tcp/443',
  '/dns4/boot.tessaril.net/tcp/27000',
  '/dns6/localhost/udp/53',
  '/dnsaddr/bootstrap.libp2p.io',
  `/ip4/192.168.1.7/tcp/27000/p2p/${peer}`,
  `/p2p/${peer}`,
  `/dnsaddr/bootstrap.libp2p.io/p2p/${hashedPeer}`,
  `/ip4/1.2.3.4/tcp/5/p2p/${peer}/p2p/${hashedPeer}`,
]) {
  const ma = multiaddr(t);
  multiaddrs.push({ text: t, bytes: hex(ma.bytes), canonical: ma.toString() });
}
// Text forms other tools write that read to the same bytes; `canonical` is
// our text of those bytes. An IPv4-mapped IPv6 address ends in dotted form
// (RFC 5952), where js writes hex groups.
const aliases = [];
for (const [t, canonical] of [
  [`/ipfs/${peer}`, `/p2p/${peer}`],
  ['/ip6/2001:0db8:0000:0000:0000:0000:0000:0001/tcp/1', '/ip6/2001:db8::1/tcp/1'],
  ['/ip4/1.2.3.4/tcp/5/', '/ip4/1.2.3.4/tcp/5'],
  ['/ip6/::ffff:192.0.2.1/tcp/80', '/ip6/::ffff:192.0.2.1/tcp/80'],
  ['/ip6/::ffff:c000:201/tcp/80', '/ip6/::ffff:192.0.2.1/tcp/80'],
]) {
  aliases.push({ text: t, bytes: hex(multiaddr(t).bytes), canonical });
}

// A peer record sealed by js: its domain is "libp2p-peer-record" and its
// payload type the multicodec 0x0301.
const recordKey = await generateKeyPairFromSeed('Ed25519', unhex(ed25519[1].seed));
const record = new PeerRecord({
  peerId: peerIdFromPrivateKey(recordKey),
  multiaddrs: [multiaddr('/ip4/10.0.0.1/tcp/27000'), multiaddr('/ip6/::1/tcp/27001'), multiaddr('/dns4/node.example/tcp/1')],
  seqNumber: 1734567890123n,
});
const envelope = await RecordEnvelope.seal(record, recordKey);
const envelopeBytes = envelope.marshal();
await RecordEnvelope.openAndCertify(envelopeBytes, PeerRecord.DOMAIN);
const js_peer_record = {
  envelope: hex(envelopeBytes),
  domain: PeerRecord.DOMAIN,
  payload_type: hex(PeerRecord.CODEC),
  peer_id: record.peerId.toString(),
  seq: record.seqNumber.toString(),
  addrs: record.multiaddrs.map((m) => m.toString()),
  public_key: hex(publicKeyToProtobuf(recordKey.publicKey)),
};

// The same record in the routing-state form this node writes, sealed by js:
// Ed25519 signatures are deterministic, so our envelope must equal it byte
// for byte, and js must open it under its domain.
const routingState = {
  domain: 'libp2p-routing-state',
  codec: text('/libp2p/routing-state-record'),
  marshal: () => record.marshal(),
};
const routingEnvelope = await RecordEnvelope.seal(routingState, recordKey);
const routingBytes = routingEnvelope.marshal();
const opened = await RecordEnvelope.openAndCertify(routingBytes, 'libp2p-routing-state');
if (PeerRecord.createFromProtobuf(opened.payload).peerId.toString() !== record.peerId.toString()) throw new Error('routing-state');
js_peer_record.routing_state_envelope = hex(routingBytes);

// A check that the vectors above read back in js.
for (const e of ed25519) {
  if (!publicKeyFromProtobuf(unhex(e.public_protobuf)).verify(unhex(e.message), unhex(e.signature))) throw new Error('ed25519');
  if (peerIdFromString(e.peer_id).toString() !== e.peer_id) throw new Error('peer id');
}
for (const e of secp256k1) {
  if (!(await publicKeyFromProtobuf(unhex(e.public_protobuf)).verify(unhex(e.message), unhex(e.signature)))) throw new Error('secp256k1');
}
void peerIdFromPublicKey;

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify({
  generated_by: 'tools/oracles/libp2p_keys.mjs; do not edit',
  ed25519, secp256k1, spec, identity, multiaddrs, aliases, js_peer_record,
}, null, 2) + '\n');
