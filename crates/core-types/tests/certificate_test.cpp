// gcc 12 warns falsely (-Wrestrict) on "literal" + std::string at -O3.
#pragma GCC diagnostic ignored "-Wrestrict"
#include "tessaril/core_types/certificate.hpp"

#include <gtest/gtest.h>

#include "tessaril/core_types/testing/test_context.hpp"

namespace qor_rarodadezuva_core_types {
// The generic records are instantiated whole with the test context.
template struct CommitCertificate<testing::TestContext>;
// Explicit instantiation compiles every member of these templates, so a member that no test calls
// still breaks the build here if it stops compiling with the test context.
template struct RoundCertificate<testing::TestContext>;
template struct PolkaCertificate<testing::TestContext>;
template struct CertificateError<testing::TestContext>;
}  // namespace qor_rarodadezuva_core_types

namespace {

using namespace qor_rarodadezuva_core_types;
using namespace qor_rarodadezuva_core_types::testing;
using Ctx = TestContext;
using Id = NilOrVal<TestValueId>;

// Builds one signed vote without an extension. `who` alone fixes the signer: sign gets no separate
// key, and the commit test below expects the signature over that same address and the digest of
// the vote. The round is wrapped in Round::some, so a vote of the nil round can't be built this
// way.
SignedVote<Ctx> vote(VoteType t, std::uint64_t h, std::uint32_t r, Id v, std::uint32_t who) {
    return sign(TestVote{t, h, Round::some(r), v, TestAddress::of(who), std::nullopt});
}
// A carries the id 1 that the commit test passes to make as TestValueId{1}. Change both together,
// or its cases would reject the votes they mean to keep.
const Id A = Id::val({1});
const Id B = Id::val({2});

// Filters each list against height 5, round 1 and value id 1. The signature is recomputed for
// every kept entry, so the test also shows that make copies it unchanged from the vote.
TEST(CommitCertificateNew, KeepsOnlyPrecommitsForTheValueAtTheRoundAndHeight) {
    struct Case {
        const char* name;
        std::vector<SignedVote<Ctx>> votes;
        // Expected signers in output order, as the numbers given to TestAddress::of; empty means
        // that every vote was dropped.
        std::vector<std::uint32_t> signers;
    };
    // Each single-vote case differs from a kept vote (Precommit, 5, 1, A) in exactly one field, so
    // a lost check fails under its own name. In the mixed case the prevote of 1 goes and signers
    // 3, 2 stay in arrival order, not sorted. The last case gives 1, 1: make does not remove
    // duplicates, so code that sums power over the signatures must deal with them.
    const Case cases[] = {
        {"empty list", {}, {}},
        {"only prevotes", {vote(VoteType::Prevote, 5, 1, A, 1)}, {}},
        {"only nil precommits", {vote(VoteType::Precommit, 5, 1, Id::nil(), 1)}, {}},
        {"another value", {vote(VoteType::Precommit, 5, 1, B, 1)}, {}},
        {"another round", {vote(VoteType::Precommit, 5, 2, A, 1)}, {}},
        {"another height", {vote(VoteType::Precommit, 6, 1, A, 1)}, {}},
        {"mixed, order kept",
         {vote(VoteType::Precommit, 5, 1, A, 3), vote(VoteType::Prevote, 5, 1, A, 1), vote(VoteType::Precommit, 5, 1, A, 2)},
         {3, 2}},
        {"duplicate signer kept", {vote(VoteType::Precommit, 5, 1, A, 1), vote(VoteType::Precommit, 5, 1, A, 1)}, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cert = CommitCertificate<Ctx>::make(5, Round::some(1), TestValueId{1}, c.votes);
        // Height and round come from the arguments, so they hold even when no vote was kept.
        EXPECT_EQ(cert.height, 5u);
        EXPECT_EQ(cert.round, Round::some(1));
        // ASSERT rather than EXPECT: with a different size the loop below would index past the
        // end.
        ASSERT_EQ(cert.commit_signatures.size(), c.signers.size());
        for (std::size_t i = 0; i < c.signers.size(); ++i) {
            EXPECT_EQ(cert.commit_signatures[i].address, TestAddress::of(c.signers[i]));
            // A commit signature is checked here by address and signature only. The signed vote is
            // therefore rebuilt from the certificate's height, round and value, with no extension,
            // to get the digest the signer used.
            EXPECT_EQ(cert.commit_signatures[i].signature,
                      signature_over(TestAddress::of(c.signers[i]),
                                     digest_of(TestVote{VoteType::Precommit, 5, Round::some(1), A, TestAddress::of(c.signers[i]), {}})));
        }
    }
}

// Unlike CommitCertificate::make, new_from_votes does not filter. The second vote has another
// height (9), round (7) and type than the certificate and still ends up in it, so any such check
// belongs to a later step.
TEST(RoundCertificateNew, KeepsEveryVoteWithItsTypeAndValue) {
    auto cert = RoundCertificate<Ctx>::new_from_votes(
        5, Round::some(2), RoundCertificateType::Precommit,
        {vote(VoteType::Precommit, 5, 2, Id::nil(), 1), vote(VoteType::Prevote, 9, 7, A, 2)});
    ASSERT_EQ(cert.round_signatures.size(), 2u);
    EXPECT_EQ(cert.round_signatures[0].value_id, Id::nil());
    EXPECT_EQ(cert.round_signatures[0].vote_type, VoteType::Precommit);
    EXPECT_EQ(cert.round_signatures[1].value_id, A);
    EXPECT_EQ(cert.round_signatures[1].vote_type, VoteType::Prevote);
    // The certificate's type is the one passed in; the prevote in the list doesn't change it.
    EXPECT_EQ(cert.cert_type, RoundCertificateType::Precommit);
}

// Pins the exact wording of both text forms, so a changed word, space or field order fails here.
TEST(CertificateError, Texts) {
    using E = CertificateError<Ctx>;
    const CommitSignature<Ctx> cs{TestAddress::of(1), TestSignature{}};
    const PolkaSignature<Ctx> ps{TestAddress::of(1), TestSignature{}};
    const RoundSignature<Ctx> rs{VoteType::Prevote, Id::nil(), TestAddress::of(1), TestSignature{}};
    // Address 1 as zero-padded hex. Some messages wrap it as Address(...), as for
    // UnknownValidator, while DuplicateVote and InvalidVoteType print it bare.
    const std::string addr = "0000000000000000000000000000000000000001";
    const std::string sig = "Signature(" + std::string(128, '0') + ")";
    struct Case {
        E error;
        std::string message;
        // Left empty where a case checks only the message; the loop then skips the debug
        // comparison.
        std::string debug;
    };
    // A verification error without a cause still prints the prefix, ending in a colon and a space.
    // With BoxError("key gone", "KeyGone") the first string goes into the message and the second
    // into the debug form.
    const Case cases[] = {
        {E::invalid_commit_signature(cs),
         "Invalid commit signature: CommitSignature { address: Address(" + addr + "), signature: " + sig + " }",
         "InvalidCommitSignature(CommitSignature { address: Address(" + addr + "), signature: " + sig + " })"},
        {E::invalid_polka_signature(ps),
         "Invalid polka signature: PolkaSignature { address: Address(" + addr + "), signature: " + sig + " }", ""},
        {E::invalid_round_signature(rs),
         "Invalid round signature: RoundSignature { vote_type: Prevote, value_id: Nil, address: Address(" + addr +
             "), signature: " + sig + " }",
         ""},
        {E::with_address(E::Kind::UnknownValidator, TestAddress::of(1)),
         "A validator in the certificate is not in the validator set: Address(" + addr + ")",
         "UnknownValidator(Address(" + addr + "))"},
        {E::not_enough_voting_power(5, 10, 7),
         "Not enough voting power has signed the certificate: signed=5, total=10, expected=7",
         "NotEnoughVotingPower { signed: 5, total: 10, expected: 7 }"},
        {E::with_address(E::Kind::DuplicateVote, TestAddress::of(1)), "Multiple votes from the same validator: " + addr,
         "DuplicateVote(Address(" + addr + "))"},
        {E::with_address(E::Kind::InvalidVoteType, TestAddress::of(1)),
         "Prevote received in precommit round certificate from validator: " + addr, ""},
        {E::verification_error(std::nullopt), "Signature verification error: ", "VerificationError(None)"},
        {E::verification_error(BoxError("key gone", "KeyGone")), "Signature verification error: key gone",
         "VerificationError(Some(BoxError(KeyGone)))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.message(), c.message);
        if (!c.debug.empty()) {
            EXPECT_EQ(debug_string(c.error), c.debug);
        }
    }
}

TEST(SignedMessage, DebugFormShowsAnAbsentExtensionAsNone) {
    auto sv = vote(VoteType::Prevote, 5, 1, A, 1);
    const std::string text = debug_string(sv);
    // rfind with position 0 can match only at the start, so this is a prefix test: it yields 0 or
    // npos. The digits of the signature stay out of the comparison.
    EXPECT_EQ(text.rfind("SignedMessage { message: Vote { typ: Prevote, height: 5, round: Some(1), value: Val(ValueId(1)), "
                         "validator_address: Address(0000000000000000000000000000000000000001), extension: None }, "
                         "signature: Signature(",
                         0),
              0u)
        << text;
    sv.message.extension = TestSignedExtension{{1, 2}, TestSignature{}};
    // A present extension prints as a nested SignedMessage whose message is the plain byte list
    // [1, 2].
    EXPECT_NE(debug_string(sv).find("extension: Some(SignedMessage { message: [1, 2], signature: Signature("),
              std::string::npos);
}

// Looking up an address that isn't in the set gives null, for an empty set as for a filled one, so
// callers must test the pointer. The powers 1, 2 and 3 add up to the total of 6.
TEST(ValidatorSet, IterAndLookup) {
    const TestValidatorSet empty;
    EXPECT_TRUE(iter(empty).empty());
    EXPECT_EQ(empty.get_by_address(TestAddress::of(1)), nullptr);
    const auto set = TestValidatorSet::make(3, {1, 2, 3});
    EXPECT_EQ(iter(set).size(), 3u);
    EXPECT_EQ(set.get_by_address(TestAddress::of(9)), nullptr);
    EXPECT_EQ(set.total_voting_power(), 6u);
}

TEST(DisplayRange, ShowsAnInclusiveRange) {
    const std::uint64_t a = 5, b = 9;
    EXPECT_EQ(fmt::format("{}", DisplayRange<std::uint64_t>{a, b}), "5..=9");
}

}  // namespace
