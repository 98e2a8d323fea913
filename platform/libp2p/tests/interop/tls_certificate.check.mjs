// The TLS handshake certificate judged by js-libp2p's own code, both ways:
// js checks ours, we check js's for each host key type, and each side
// refuses the other's certificate when another peer id was expected.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { describe, test } from "node:test";

import { generateKeyPair, generateKeyPairFromSeed } from "@libp2p/crypto/keys";
import { peerIdFromPrivateKey } from "@libp2p/peer-id";

// The package exports only its transport; its certificate functions are
// the judge here, so load them from their module.
const { generateCertificate, verifyPeerCertificate } = await import(
  new URL("utils.js", import.meta.resolve("@libp2p/tls")).href
);

const TOOL = process.env.TESSARIL_LIBP2P_TLS_CERT_TOOL;
const ours = (...args) => execFileSync(TOOL, args, { encoding: "utf8" }).trim();

function pemToDer(pem) {
  const body = pem.replace(/-----[^-]+-----/g, "").replace(/\s+/g, "");
  return Buffer.from(body, "base64");
}

describe("our certificate judged by js", () => {
  test("js reads our certificate back to our peer id", async () => {
    const seed = randomBytes(32);
    const peer = peerIdFromPrivateKey(await generateKeyPairFromSeed("Ed25519", seed));
    const der = Buffer.from(ours("make", seed.toString("hex")), "hex");
    const got = await verifyPeerCertificate(new Uint8Array(der), peer);
    assert.equal(got.toString(), peer.toString());
  });

  test("js refuses our certificate when another peer was expected", async () => {
    const der = Buffer.from(ours("make", randomBytes(32).toString("hex")), "hex");
    const other = peerIdFromPrivateKey(await generateKeyPair("Ed25519"));
    await assert.rejects(verifyPeerCertificate(new Uint8Array(der), other));
  });
});

describe("js certificates judged by us", () => {
  // The pinned @libp2p/crypto makes no ECDSA keys; our ECDSA host keys are
  // covered by the C++ round trip.
  for (const type of ["Ed25519", "secp256k1"]) {
    test(`we read a js certificate of a ${type} host key`, async () => {
      const key = await generateKeyPair(type);
      const peer = peerIdFromPrivateKey(key);
      const { cert } = await generateCertificate(key);
      const hex = pemToDer(cert).toString("hex");
      assert.equal(ours("verify", hex, peer.toString()), peer.toString());
    });
  }

  test("we refuse a js certificate when another peer was expected", async () => {
    const { cert } = await generateCertificate(await generateKeyPair("Ed25519"));
    const other = peerIdFromPrivateKey(await generateKeyPair("Ed25519"));
    assert.equal(ours("verify", pemToDer(cert).toString("hex"), other.toString()), "error: wrong peer id");
  });
});
