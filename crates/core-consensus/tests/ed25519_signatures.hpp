/*
 * Signs and verifies votes and proposals with per-validator Ed25519 keys that the constructor
 * derives once and nothing later changes. Signing and verifying both flatten the message through
 * the same encode overload, so the two sides agree on the bytes. Signing then picks the private
 * key by the signer passed in, while verifying picks the public key by the address inside the
 * message.
 */
#pragma once
// Real Ed25519 signatures for the scripted engine: each validator address
// of(k) gets the key made from a seed holding k, and signs a fixed byte
// encoding of the vote or proposal fields that the stand-ins digest.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "tessaril/core_consensus/testing/engine.hpp"
#include "tessaril/signing_ed25519/ed25519.hpp"

namespace qor_rarodadezuva_core_consensus::testing {

namespace sed = qor_rarodadezuva_signing_ed25519;

class Ed25519Signatures final : public SignatureScheme {
public:
    /// Keys for the addresses of(1) to of(count).
    explicit Ed25519Signatures(std::uint32_t count) {
        for (std::uint32_t k = 1; k <= count; ++k) {
            std::array<std::uint8_t, 32> seed{};
            seed[0] = 0xED;
            // Writes k big-endian into the last four seed bytes, so each k has its own seed and
            // every run the same keys: k = 258 gives 0, 0, 1, 2 in bytes 28 to 31.
            for (int i = 0; i < 4; ++i) seed[28 + i] = static_cast<std::uint8_t>(k >> (8 * (3 - i)));
            auto key = sed::PrivateKey::from_seed(seed);
            // The public key has to be taken before the next line moves the private key away.
            m_public.emplace(tc::TestAddress::of(k), key.public_key());
            m_private.emplace(tc::TestAddress::of(k), std::move(key));
        }
    }

    tc::TestSignature sign_vote(const tc::TestAddress& signer, const tc::TestVote& v) const override {
        return sign_bytes(signer, encode(v));
    }
    tc::TestSignature sign_proposal(const tc::TestAddress& signer, const tc::TestProposal& p) const override {
        return sign_bytes(signer, encode(p));
    }
    bool verify(const ct::SignedVote<Ctx>& sv) const override {
        return verify_bytes(sv.message.validator_address, encode(sv.message), sv.signature);
    }
    bool verify(const ct::SignedProposal<Ctx>& sp) const override {
        return verify_bytes(sp.message.validator_address, encode(sp.message), sp.signature);
    }

private:
    static void put(std::vector<std::uint8_t>& out, std::uint64_t v) {
        // Most significant byte first and always eight bytes, so neighbouring fields cannot run
        // into each other.
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    static std::vector<std::uint8_t> encode(const tc::TestVote& v) {
        // The leading 0x01, against 0x02 for proposals, keeps a signature over one kind from
        // verifying as the other.
        std::vector<std::uint8_t> out{0x01, static_cast<std::uint8_t>(v.typ)};
        put(out, v.height);
        // A negative round wraps to its two's complement form: -1 becomes eight 0xFF bytes.
        put(out, static_cast<std::uint64_t>(v.round.as_i64()));
        // Without this flag a vote for no value would encode the same as a vote for value 0.
        out.push_back(v.value.is_val() ? 1 : 0);
        put(out, v.value.is_val() ? v.value.value().value : 0);
        out.insert(out.end(), v.validator_address.bytes.begin(), v.validator_address.bytes.end());
        return out;
    }
    static std::vector<std::uint8_t> encode(const tc::TestProposal& p) {
        std::vector<std::uint8_t> out{0x02};
        put(out, p.height);
        put(out, static_cast<std::uint64_t>(p.round.as_i64()));
        put(out, p.value.value_id.value);
        put(out, static_cast<std::uint64_t>(p.pol_round.as_i64()));
        out.insert(out.end(), p.validator_address.bytes.begin(), p.validator_address.bytes.end());
        return out;
    }
    tc::TestSignature sign_bytes(const tc::TestAddress& signer, const std::vector<std::uint8_t>& msg) const {
        tc::TestSignature out;
        auto it = m_private.find(signer);
        if (it == m_private.end()) return out;  // an unknown signer: zeros, which verify under no key
        out.bytes = it->second.sign(tessaril::ByteView(msg.data(), msg.size())).bytes;
        return out;
    }
    bool verify_bytes(const tc::TestAddress& voter, const std::vector<std::uint8_t>& msg, const tc::TestSignature& sig) const {
        auto it = m_public.find(voter);
        // An address without a key is a failed verification, not an error.
        if (it == m_public.end()) return false;
        return it->second.verify(tessaril::ByteView(msg.data(), msg.size()), sed::Signature::from_bytes(sig.bytes)).has_value();
    }

    std::map<tc::TestAddress, sed::PrivateKey> m_private;
    std::map<tc::TestAddress, sed::PublicKey> m_public;
};

}  // namespace qor_rarodadezuva_core_consensus::testing
