// Peer ids from an outside implementation, the judge of PeerId's byte form,
// base-58 text and order: @libp2p/peer-id over keys of @libp2p/crypto.
// Ed25519 keys come from seeds and secp256k1 keys from raw secrets drawn
// deterministically; the RSA public keys (PKIX DER) were made once with
// openssl and are fixed here, so rerunning reproduces the file.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { generateKeyPairFromSeed, privateKeyFromRaw, publicKeyFromRaw } from '@libp2p/crypto/keys';
import { peerIdFromPublicKey, peerIdFromString } from '@libp2p/peer-id';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../crates/peer/tests/data/peer_id.json');

let state = 0x2545f491;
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
const RSA_PKIX = [
  '30820122300d06092a864886f70d01010105000382010f003082010a0282010100930e2e6fab05ee7e9e9c27308264632f89acb25c87e65c3c4ec6a4a2527a9781353dd608c8d876f9b6797b84cfeb0a52d1921529b15a62f514f45f03f3c50e63a2cb51e1c4fcab50010e66e2b7cdf1d3a78a4f94230a4425faec987d42343a1e615dea36ec92ad5b3065ba48118e0aff6fe9b0ea48769dfe2f0fe7d090c45286d3d0067c66fb2eab9c791fd1cca5619a47a00d05dd05496a278031db948f856c863a940cff33e66482b048f8e092da995951846b99a909e0ca8eed505a58a525708cb7cfd39cc1b33b1e0e55cd2dd202301fb36d56e799bca65e74fd0d04d453029a5ff621a2c577ed6c980d9ce9bae42932fdd28553d871134cf725d390287b0203010001',
  '30820122300d06092a864886f70d01010105000382010f003082010a0282010100a1b6ca8318d30f3d60529d47ea804dfe57138b44269905a7d6e8ab7f4946eff8cb7f7bf44989e5273b5f98ffdf381ed8e821934c864ef9fdd953b5a30cd5eca8d4be1dde54052d8690cf73723c5653531f36a0f1920ca2ca934e64421413d10e4f458e701bac53b0e95547f67364efa0efceb2e0d19c0084e4f694fc8af5bdf7b5949ad3aa020b5eca4f1383a7b644e28fca300104e1d8507daa5173f1d00ea9baab21a9a6f0d5869ba1db8ef966d0eb7550743f64baeb393c41e6d0cce754511cf74b9bc334bf80a106a371589173e746558285c6013320f2300dda02e40219b7cdebf8685dc01cac50215a9b8c24605ecb3fb493380f0e4149f9dd250fa1ab0203010001',
];

const ids = [];
function add(kind, peerId) {
  const bytes = peerId.toMultihash().bytes;
  const text = peerId.toString();
  // The text form must read back to the same id.
  if (!peerIdFromString(text).equals(peerId)) throw new Error('round trip failed');
  ids.push({ kind, bytes: hex(bytes), base58: text });
}
for (let i = 0; i < 4; i++) add('Ed25519', peerIdFromPublicKey((await generateKeyPairFromSeed('Ed25519', randomBytes(32))).publicKey));
for (let i = 0; i < 4; i++) add('secp256k1', peerIdFromPublicKey(privateKeyFromRaw(randomBytes(32)).publicKey));
for (const der of RSA_PKIX) add('RSA', peerIdFromPublicKey(publicKeyFromRaw(Buffer.from(der, 'hex'))));

// The order of ordered peer maps: code, then digest size, then the digest
// zero-padded to 64 bytes.
function key(h) {
  const b = Buffer.from(h, 'hex');
  let code = 0n, shift = 0n, i = 0;
  for (;; i++) { code |= BigInt(b[i] & 0x7f) << shift; shift += 7n; if ((b[i] & 0x80) === 0) break; }
  const size = b[i + 1];
  const digest = Buffer.alloc(64);
  b.copy(digest, 0, i + 2);
  return { code, size, digest };
}
const order = ids.map((_, i) => i).sort((x, y) => {
  const a = key(ids[x].bytes), b = key(ids[y].bytes);
  if (a.code !== b.code) return a.code < b.code ? -1 : 1;
  if (a.size !== b.size) return a.size - b.size;
  return Buffer.compare(a.digest, b.digest);
});

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify({
  generated_by: 'tools/oracles/peer_id.mjs; do not edit',
  ids,
  sorted_indices: order,
}, null, 2) + '\n');
