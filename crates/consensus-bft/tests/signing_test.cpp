/*
 * Signs votes, proposals, vote extensions and validator proofs, then verifies them unchanged and
 * with one thing altered. The signing interface is made of coroutines, so a small helper drives
 * each task to its end on a private event loop and hands the result back to the test. A signature
 * that does not match is an ordinary result of verification, while a key that cannot be read is an
 * error, and the tests keep the two apart.
 */
#include "tessaril/consensus_bft/signing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tessaril/hex.hpp"
#include "tessaril/keccak.hpp"

namespace {

namespace asio = boost::asio;
using namespace tessaril_bft;
using namespace tessaril_bft::signing;
using tessaril::Bytes;

// The result goes out through a reference, so the optional must outlive the coroutine; run keeps
// it on its stack until the loop has finished. The optional also spares T a default constructor.
template <class T>
Task<void> store(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

// Every operation completes on its first resume: one run of the loop suffices.
template <class T>
T run(Task<T> task) {
    asio::io_context io;
    std::optional<T> out;
    // An exception from the task arrives here as a pointer. Rethrowing it lets it leave io.run()
    // and reach the test, before the empty optional is dereferenced.
    asio::co_spawn(io, store(std::move(task), out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return std::move(*out);
}

ed::PrivateKey key(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(b);
    return ed::PrivateKey::from_seed(seed);
}

Vote vote_of(const Address& a) {
    ValueId id;
    id.bytes.fill(3);
    return Vote{VoteType::Precommit, Height(5), Round::some(1), NilOrVal<ValueId>::val(id), a, std::nullopt};
}

TEST(Hashable, AddressIsKeccakOfTheKey) {
    const auto pk = key(1).public_key();
    const auto digest = Hashable::hash(pk);
    EXPECT_EQ(digest, tessaril::keccak::keccak256(tessaril::ByteView(pk.as_bytes())));
    const Address a = Address::from_public_key(pk);
    // The range is set by the address, so its 20 bytes are compared with the first 20 of the
    // 32-byte digest.
    EXPECT_TRUE(std::equal(a.bytes.begin(), a.bytes.end(), digest.begin()));
}

TEST(Ed25519Signing, SignedMessagesVerifyAndTamperingIsInvalid) {
    Ed25519Signer signer(key(7));
    Ed25519Verifier verifier;
    const auto pk = signer.private_key().public_key();
    const auto other = key(8).public_key();
    const Address me = Address::from_public_key(pk);

    auto sv = run(signer.sign_vote(vote_of(me)));
    ASSERT_TRUE(sv);
    // Ed25519 signatures are deterministic, so signing the same bytes directly must give an
    // identical signature.
    EXPECT_EQ(sv->signature, signer.private_key().sign(vote_of(me).to_sign_bytes()));
    // The star unwraps the operation's own result; Valid or Invalid is the value inside it.
    EXPECT_EQ(*run(verifier.verify_signed_vote(sv->message, sv->signature, pk)), ct::Validity::Valid);
    EXPECT_EQ(*run(verifier.verify_signed_vote(sv->message, sv->signature, other)), ct::Validity::Invalid);
    auto changed = sv->message;
    changed.round = Round::some(2);
    EXPECT_EQ(*run(verifier.verify_signed_vote(changed, sv->signature, pk)), ct::Validity::Invalid);
    // An extension does not change what a vote's signature covers.
    changed = sv->message;
    changed.extension = SignedVoteExtension{Bytes{9}, {}};
    EXPECT_EQ(*run(verifier.verify_signed_vote(changed, sv->signature, pk)), ct::Validity::Valid);

    Proposal p{Height(5), Round::some(0), Value{ValueId{}, SharedBytes(Bytes{'{', '}'})}, Round::nil(), me};
    auto sp = run(signer.sign_proposal(p));
    ASSERT_TRUE(sp);
    EXPECT_EQ(*run(verifier.verify_signed_proposal(p, sp->signature, pk)), ct::Validity::Valid);
    // One added space leaves the JSON meaning and the value id as they were, so the failure shows
    // that the signature covers the block's exact bytes.
    p.value.block = SharedBytes(Bytes{'{', ' ', '}'});
    EXPECT_EQ(*run(verifier.verify_signed_proposal(p, sp->signature, pk)), ct::Validity::Invalid);

    auto se = run(signer.sign_vote_extension(Bytes{1, 2, 3}));
    ASSERT_TRUE(se);
    EXPECT_EQ(*run(verifier.verify_signed_vote_extension(Bytes{1, 2, 3}, se->signature, pk)), ct::Validity::Valid);
    EXPECT_EQ(*run(verifier.verify_signed_vote_extension(Bytes{1, 2}, se->signature, pk)), ct::Validity::Invalid);
}

TEST(Ed25519Signing, ValidatorProof) {
    Ed25519Signer signer(key(7));
    Ed25519Verifier verifier;
    const auto pk = signer.private_key().public_key();
    const Bytes key_bytes(pk.as_bytes().begin(), pk.as_bytes().end());
    const Bytes peer{0x00, 0x24, 0x08, 0x01};
    auto proof = run(signer.sign_validator_proof(key_bytes, peer));
    ASSERT_TRUE(proof);
    EXPECT_EQ(*run(verifier.verify_validator_proof(*proof)), ct::Validity::Valid);

    auto wrong_peer = *proof;
    // The proof's key and signature stay the same; the longer peer id alone must make it invalid,
    // which ties the proof to one peer.
    wrong_peer.peer_id.push_back(0);
    EXPECT_EQ(*run(verifier.verify_validator_proof(wrong_peer)), ct::Validity::Invalid);

    struct Case {
        const char* name;
        Bytes key;
        const char* text;
    };
    // The encoding is little-endian, so setting the first byte makes y equal to 2. The length is
    // right, which takes this case past the length check to the decoding of the point.
    Bytes not_a_point(32, 0);
    not_a_point[0] = 2;  // y = 2 has no x on the curve
    const Case cases[] = {
        {"31-byte key", Bytes(key_bytes.begin(), key_bytes.end() - 1),
         "Invalid public key in validator proof: Invalid length when parsing byte slice."},
        {"no curve point", not_a_point, "Invalid public key in validator proof: Malformed public key encoding."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = *proof;
        bad.public_key = c.key;
        auto r = run(verifier.verify_validator_proof(bad));
        // Neither key can be used to verify anything, so an error is expected here and not the
        // Invalid verdict.
        ASSERT_FALSE(r);
        // The message compared below belongs to the underlying cause, so that must be present
        // before it is dereferenced.
        ASSERT_TRUE(r.error().source);
        EXPECT_EQ(r.error().source->message(), c.text);
    }
}

}  // namespace
