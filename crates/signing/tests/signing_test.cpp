/*
 * Runs the certificate checks against a verifier that recomputes test signatures, and compares the
 * exact error, if any, with the one expected. The builders sign votes for height 5, round 1 and
 * value V, the same votes the checks rebuild from the certificate, so both sides must agree or
 * good certificates fail. A check is a coroutine that run() drives to completion on an io_context
 * of its own. The remaining tests pin the error texts and the byte layout of the validator proof.
 */
#include "tessaril/signing/signing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tessaril/core_types/testing/test_context.hpp"

namespace qor_rarodadezuva_signing {
// Explicit instantiation compiles the whole interface for the test context, including Signer,
// which has no implementation here.
template class Verifier<qor_rarodadezuva_core_types::testing::TestContext>;
template class Signer<qor_rarodadezuva_core_types::testing::TestContext>;
}  // namespace qor_rarodadezuva_signing

namespace {

namespace asio = boost::asio;
using namespace qor_rarodadezuva_core_types;
using namespace qor_rarodadezuva_core_types::testing;
using namespace qor_rarodadezuva_signing;
using Ctx = TestContext;
using E = CertificateError<Ctx>;
using tessaril::Result;

// Blocks until the task is done: io.run() returns once no work is left, and by then the completion
// handler has filled out. The optional lets the result start empty.
template <class T>
T run(Task<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        // An exception thrown in a completion handler leaves through io.run(), so a throw inside
        // the coroutine surfaces in the calling test.
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(value));
    });
    io.run();
    return std::move(*out);
}

// Judges a test signature by recomputing it; a validator named in
// `failing` makes the verifier fail instead of answering.
class FakeVerifier final : public Verifier<Ctx> {
public:
    std::optional<TestAddress> failing;
    // Signers of the votes put to the verifier, in call order. Its size shows how far a check got
    // before it stopped.
    std::vector<TestAddress> checked;

    Task<Result<Validity, Error>> verify_signed_vote(TestVote vote, TestSignature sig, TestPublicKey) override {
        // Recorded before the failure branch, so a call that fails still counts.
        checked.push_back(vote.validator_address);
        if (failing && *failing == vote.validator_address) co_return Error{BoxError("key store gone", "Gone")};
        co_return signature_matches(SignedVote<Ctx>{vote, sig}) ? Validity::Valid : Validity::Invalid;
    }
    Task<Result<Validity, Error>> verify_signed_proposal(TestProposal p, TestSignature sig, TestPublicKey) override {
        co_return signature_matches(SignedProposal<Ctx>{p, sig}) ? Validity::Valid : Validity::Invalid;
    }
    // This and the proof check below answer without looking at their input; they are overridden
    // because the base declares them pure virtual.
    Task<Result<Validity, Error>> verify_signed_vote_extension(tessaril::Bytes, TestSignature, TestPublicKey) override {
        co_return Validity::Valid;
    }
    Task<Result<Validity, Error>> verify_validator_proof(ValidatorProof<Ctx>) override { co_return Validity::Valid; }
};

const TestValueId V{7};
// Signs at height 5, as the certificate builders assume. Passing another vote type yields a
// well-formed signature that does not match the vote a check rebuilds.
TestSignature sig_of(VoteType t, std::uint32_t who, NilOrVal<TestValueId> value = NilOrVal<TestValueId>::val(V),
                     std::uint32_t round = 1) {
    return sign(TestVote{t, 5, Round::some(round), value, TestAddress::of(who), {}}).signature;
}

// Keeps the order and any repeats of who, and accepts addresses outside the set, so {1, 1, 2}
// gives a duplicate and {1, 9, 2} an unknown signer.
PolkaCertificate<Ctx> polka(std::vector<std::uint32_t> who) {
    PolkaCertificate<Ctx> c{5, Round::some(1), V, {}};
    for (auto w : who) c.polka_signatures.push_back({TestAddress::of(w), sig_of(VoteType::Prevote, w)});
    return c;
}
CommitCertificate<Ctx> commit(std::vector<std::uint32_t> who) {
    CommitCertificate<Ctx> c{5, Round::some(1), V, {}};
    for (auto w : who) c.commit_signatures.push_back({TestAddress::of(w), sig_of(VoteType::Precommit, w)});
    return c;
}

TEST(VerifyCertificate, ChecksInOrderDuplicateMembershipSignaturePower) {
    const auto set = TestValidatorSet::make(3);
    const ThresholdParams params;
    struct Case {
        const char* name;
        PolkaCertificate<Ctx> cert;
        std::optional<E> expect;
        std::size_t signatures_checked;
    };
    // Signature 1 verifies and signature 2 does not match the rebuilt prevote, so the walk stops
    // after two checks and never reaches 3.
    auto bad = polka({1, 2, 3});
    bad.polka_signatures[1].signature = sig_of(VoteType::Precommit, 2);  // made over a precommit
    // Each validator has power 1. Two of three is not more than two thirds, so the quorum asks for
    // 3. In {1, 1, 2} and {1, 9, 2} the second entry is refused before the verifier is called,
    // which leaves one signature checked.
    const Case cases[] = {
        {"all three", polka({1, 2, 3}), std::nullopt, 3},
        {"two of three equal powers", polka({1, 2}), E::not_enough_voting_power(2, 3, 3), 2},
        {"no signatures", polka({}), E::not_enough_voting_power(0, 3, 3), 0},
        {"duplicate before its signature is checked", polka({1, 1, 2}),
         E::with_address(E::Kind::DuplicateVote, TestAddress::of(1)), 1},
        {"signer outside the set, even with a valid signature", polka({1, 9, 2}),
         E::with_address(E::Kind::UnknownValidator, TestAddress::of(9)), 1},
        {"a prevote signature does not verify as another vote", bad,
         E::invalid_polka_signature(bad.polka_signatures[1]), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh verifier for each case, so the count starts at zero.
        FakeVerifier verifier;
        auto r = run(verify_polka_certificate<Ctx>(verifier, Ctx{}, c.cert, set, params));
        if (c.expect) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.expect) << r.error().message();
        } else {
            EXPECT_TRUE(r) << r.error().message();
        }
        EXPECT_EQ(verifier.checked.size(), c.signatures_checked);
    }
}

// With no signatures and no validators the sums are 0 of 0, and the required minimum is still 1,
// so an empty certificate cannot pass against an empty set.
TEST(VerifyCertificate, EmptySetStillNeedsOneUnitOfPower) {
    FakeVerifier verifier;
    auto r = run(verify_commit_certificate<Ctx>(verifier, Ctx{}, commit({}), TestValidatorSet(), ThresholdParams{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), E::not_enough_voting_power(0, 0, 1));
}

TEST(VerifyCertificate, CommitSignaturesAreJudgedAsPrecommits) {
    FakeVerifier verifier;
    const auto set = TestValidatorSet::make(3);
    EXPECT_TRUE(run(verify_commit_certificate<Ctx>(verifier, Ctx{}, commit({1, 2, 3}), set, ThresholdParams{})));
    auto prevoted = commit({1, 2, 3});
    prevoted.commit_signatures[0].signature = sig_of(VoteType::Prevote, 1);
    auto r = run(verify_commit_certificate<Ctx>(verifier, Ctx{}, prevoted, set, ThresholdParams{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), E::invalid_commit_signature(prevoted.commit_signatures[0]));
}

// Validator 1 passes, then the verifier fails on 2 and the walk ends. The error must differ from
// an invalid signature and keep the source's text.
TEST(VerifyCertificate, AVerifierFailureBecomesVerificationError) {
    FakeVerifier verifier;
    verifier.failing = TestAddress::of(2);
    auto r = run(verify_commit_certificate<Ctx>(verifier, Ctx{}, commit({1, 2, 3}), TestValidatorSet::make(3),
                                                ThresholdParams{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, E::Kind::VerificationError);
    EXPECT_EQ(r.error().message(), "Signature verification error: key store gone");
}

TEST(VerifyRoundCertificate, PrecommitTypeRefusesPrevotesSkipTakesThem) {
    const auto set = TestValidatorSet::make(4);
    // Both certificates carry the same two entries and differ only in type, so the type alone
    // decides the outcome.
    auto make = [&](RoundCertificateType type) {
        RoundCertificate<Ctx> c{5, Round::some(1), type, {}};
        c.round_signatures.push_back({VoteType::Precommit, NilOrVal<TestValueId>::nil(), TestAddress::of(1),
                                      sig_of(VoteType::Precommit, 1, NilOrVal<TestValueId>::nil())});
        c.round_signatures.push_back({VoteType::Prevote, NilOrVal<TestValueId>::val(V), TestAddress::of(2),
                                      sig_of(VoteType::Prevote, 2)});
        return c;
    };
    FakeVerifier verifier;
    auto pre = run(verify_round_certificate<Ctx>(verifier, Ctx{}, make(RoundCertificateType::Precommit), set, {}));
    ASSERT_FALSE(pre);
    // Entry 2 has a valid signature, but the type check comes before verification and power, so
    // the vote type is what gets reported.
    EXPECT_EQ(pre.error(), E::with_address(E::Kind::InvalidVoteType, TestAddress::of(2)));
    EXPECT_EQ(pre.error().message(),
              "Prevote received in precommit round certificate from validator: 0000000000000000000000000000000000000002");
    // Two of four is more than the honest third, and the nil precommit
    // verifies as a vote for nil.
    auto skip = run(verify_round_certificate<Ctx>(verifier, Ctx{}, make(RoundCertificateType::Skip), set, {}));
    EXPECT_TRUE(skip) << skip.error().message();
}

TEST(SigningError, TextsAndDebugForm) {
    EXPECT_EQ(Error{}.message(), "signature error");
    EXPECT_EQ(debug_string(Error{}), "Error { source: None }");
    const Error sourced{BoxError("bad key", "BadKey")};
    EXPECT_EQ(sourced.message(), "signature error: bad key");
    EXPECT_EQ(debug_string(sourced), "Error { source: Some(BoxError(BadKey)) }");
}

// With a 32-byte key and a 38-byte peer id the size is 3 + 4 + 32 + 4 + 38 = 81. The key starts at
// 7, the second length (0x26 = 38) at 39 and the peer id at 43. Empty inputs leave the tag and two
// lengths, 11 bytes.
TEST(ValidatorProof, SigningBytesLayout) {
    const tessaril::Bytes key(32, 0xAA);
    const tessaril::Bytes peer(38, 0xBB);
    const auto b = ValidatorProof<Ctx>::signing_bytes(key, peer);
    ASSERT_EQ(b.size(), 81u);
    EXPECT_EQ(tessaril::Bytes(b.begin(), b.begin() + 7), (tessaril::Bytes{'P', 'o', 'V', 0, 0, 0, 0x20}));
    EXPECT_EQ(tessaril::Bytes(b.begin() + 39, b.begin() + 43), (tessaril::Bytes{0, 0, 0, 0x26}));
    EXPECT_EQ(b[7], 0xAA);
    EXPECT_EQ(b[43], 0xBB);
    EXPECT_EQ(ValidatorProof<Ctx>::signing_bytes({}, {}).size(), 11u);
    ValidatorProof<Ctx> p{{1, 2}, {3}, TestSignature{}};
    // rfind with position 0 tests for a prefix, so the signature's own text is left open.
    EXPECT_EQ(debug_string(p).rfind("ValidatorProof { public_key: [1, 2], peer_id: [3], signature: Signature(", 0), 0u);
}

}  // namespace
