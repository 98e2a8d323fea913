/*
 * Pins down how last-commit data and double-sign evidence are built and verified, down to the
 * exact error texts. Fixtures derive validators from fixed seeds, sign votes and certificates with
 * them, and pack the results into the structures that build, verify_last_commit, evidence_from and
 * verify_evidence exchange. The table tests start from sound data, spoil one aspect per copy, and
 * compare the resulting message. Where a case has more than one fault, the expected text also
 * fixes which check must report first.
 */
#include "tessaril/consensus_bft/bft_data.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "tessaril/consensus_bft/app.hpp"
#include "tessaril/consensus_bft/signing.hpp"

namespace {

using namespace tessaril_bft;
using namespace tessaril_bft::bft_data;
using tessaril::Bytes;

// Filling the whole seed with n makes keys repeatable: equal n gives the same key in every
// fixture, and a different n gives a different validator.
ed::PrivateKey key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return ed::PrivateKey::from_seed(seed);
}

// Indices passed to precommit and cert refer to keys, not to positions in set. Validator i has
// seed i + 1 and power powers[i], so fixtures of different sizes share their leading validators.
struct Fixture {
    std::vector<ed::PrivateKey> keys;
    ValidatorSet set;
    Bytes32 parent;
    static Fixture make(std::vector<std::uint64_t> powers) {
        std::vector<ed::PrivateKey> keys;
        std::vector<validator_set::Validator> vs;
        for (std::size_t i = 0; i < powers.size(); ++i) {
            keys.push_back(key(static_cast<std::uint8_t>(i + 1)));
            const auto pk = keys.back().public_key();
            vs.push_back({Address::from_public_key(pk), pk, powers[i], {}});
        }
        Bytes32 parent;
        // Every fixture uses the same parent hash, so a certificate made by one fixture still
        // names the right block when checked against another.
        parent.bytes.fill(0x5A);
        return Fixture{std::move(keys), *app::ordered_vset(std::move(vs)), parent};
    }
    ed::Signature precommit(std::size_t who, std::uint64_t h, const Bytes32& value) const {
        ValueId id{value.bytes};
        // The signature covers this exact vote. The round must stay 0, as in cert, or the
        // signatures would no longer belong to the certificate carrying them.
        const Vote v{VoteType::Precommit, Height(h), Round::some(0), NilOrVal<ValueId>::val(id),
                     Address::from_public_key(keys[who].public_key()), std::nullopt};
        return keys[who].sign(v.to_sign_bytes());
    }
    // Signatures are added in the order of who, repeats included, which lets a test produce
    // duplicate signers or an unsorted certificate. The default height 9 is the parent of a block
    // at height 10.
    CommitCertificate cert(std::vector<std::size_t> who, std::uint64_t h = 9) const {
        CommitCertificate c{Height(h), Round::some(0), ValueId{parent.bytes}, {}};
        for (auto w : who) c.commit_signatures.push_back({Address::from_public_key(keys[w].public_key()), precommit(w, h, parent)});
        return c;
    }
    BftData data(const CommitCertificate& c) const {
        BftData d;
        d.last_commit = tessaril_types::ByteString(tessaril::proto::encode(codec::proto::encode_commit_certificate(c)));
        d.last_commit_signers = signers_of(c, set);
        return d;
    }
};

// Folds success and failure into one string so that a table row can expect either; changing an
// error text therefore breaks these tests.
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().message(); }

TEST(VerifyLastCommit, Table) {
    const auto f3 = Fixture::make({1, 1, 1});
    const auto f4 = Fixture::make({1, 1, 1, 1});
    const auto addr0 = Address::from_public_key(f3.keys[0].public_key()).to_string();
    auto unsorted = f4.data(f4.cert({0, 1, 2}));
    // The signer set is unchanged and just its order differs, so this fails unless the list is
    // compared position by position.
    std::swap(unsorted.last_commit_signers[0], unsorted.last_commit_signers[2]);
    auto missing = f4.data(f4.cert({0, 1, 2}));
    missing.last_commit_signers.pop_back();
    auto extra = f4.data(f4.cert({0, 1, 2}));
    extra.last_commit_signers.push_back(Bytes32{});
    auto other_block = f3.cert({0, 1, 2});
    // The id is altered after signing, which also invalidates the signatures; the expected text
    // requires the block mismatch to be reported ahead of them.
    other_block.value_id.bytes[0] ^= 1;
    auto bad_sig = f3.cert({0, 1, 2});
    bad_sig.commit_signatures[1].signature.bytes[5] ^= 1;
    BftData signers_only;
    signers_only.last_commit_signers.push_back(Bytes32{});
    BftData empty;
    empty.evidence.push_back({});
    struct Case {
        const char* name;
        BftData data;
        // Height of the parent, one below the block being checked; 0 therefore stands for the
        // block at height 1, which must carry no commit.
        std::uint64_t parent;
        const Fixture* f;
        std::string expect;
    };
    // The power rule is strict: 2 of 3 gives 2*3 = 6 against 3*2 = 6 and fails, while 3 of 4 gives
    // 9 against 8 and passes. In the undecodable row, byte 0x0a is a protobuf tag for field 1 with
    // wire type 2, hence the complaint about height.
    const std::vector<Case> cases = {
        {"2 of 3 fails", f3.data(f3.cert({0, 1})), 9, &f3, "certificate has 2/3 voting power, need > 2/3"},
        {"3 of 4 passes", f4.data(f4.cert({0, 1, 2})), 9, &f4, "ok"},
        {"duplicate signer", f3.data(f3.cert({0, 1, 0})), 9, &f3, "duplicate signature from " + addr0},
        {"unsorted signer list", unsorted, 9, &f4, "last-commit signer list does not match the certificate"},
        {"missing signer", missing, 9, &f4, "last-commit signer list does not match the certificate"},
        {"extra signer", extra, 9, &f4, "last-commit signer list does not match the certificate"},
        {"another block", f3.data(other_block), 9, &f3, "certificate is not for the parent block"},
        {"another height", f3.data(f3.cert({0, 1, 2}, 8)), 9, &f3, "certificate is for 8, parent is 9"},
        {"bad signature", f3.data(bad_sig), 9, &f3,
         "bad precommit signature from " + Address::from_public_key(f3.keys[1].public_key()).to_string()},
        {"height 1 with signers only", signers_only, 0, &f3, "height 1 carries a last commit"},
        {"height 1 empty, evidence ignored", empty, 0, &f3, "ok"},
        {"not a certificate", [] { BftData d; d.last_commit = tessaril_types::ByteString(Bytes{0x0a}); return d; }(), 9, &f3,
         "certificate: Failed to decode Protobuf message: tessaril.CommitCertificate.height: wire type 2 where 0 was expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(verify_last_commit(c.data, c.parent, c.f->parent, c.f->set)), c.expect);
    }
    EXPECT_EQ(outcome(verify_last_commit(f3.data(f3.cert({0, 1, 2})), 9, f3.parent, std::nullopt)), "no validator set for 9");
    // Its fifth key has seed 5, while f3 holds seeds 1 to 3. The lone signature also lacks the
    // needed power, yet the membership error must win.
    const auto stranger = Fixture::make({1, 1, 1, 1, 1});
    EXPECT_EQ(outcome(verify_last_commit(stranger.data(stranger.cert({4})), 9, f3.parent, f3.set)),
              "certificate signer " + Address::from_public_key(stranger.keys[4].public_key()).to_string() +
                  " not in the parent's validator set");
}

// Powers whose products pass 2^64: a certificate everyone signed passes.
TEST(VerifyLastCommit, HugePowersDoNotSaturate) {
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    // The total is 2^64 - 2, which still fits, but tripling the signed power or doubling the total
    // does not. Saturating both products would make them equal and wrongly fail the strict
    // comparison.
    const auto f = Fixture::make({MAX / 2, MAX / 2});
    EXPECT_EQ(outcome(verify_last_commit(f.data(f.cert({0, 1})), 9, f.parent, f.set)), "ok");
    EXPECT_NE(outcome(verify_last_commit(f.data(f.cert({0})), 9, f.parent, f.set)), "ok");
}

TEST(BuildBftData, CopiesTheStoredBytes) {
    const auto f = Fixture::make({1, 1, 1});
    // Signing order 2, 0, 1 differs from index order; the signer list must come out sorted
    // regardless of it.
    const auto c = f.cert({2, 0, 1});
    auto stored = tessaril::proto::encode(codec::proto::encode_commit_certificate(c));
    // 0x78 is the tag of field 15 with wire type 0 (15*8 + 0 = 120), and 0x01 is its value.
    // Decoding and re-encoding could lose it, so the equality below demands a plain copy.
    stored.insert(stored.end(), {0x78, 0x01});  // an unknown field stays as stored
    auto d = build(10, stored, f.set, {});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->last_commit.bytes, stored);
    EXPECT_TRUE(std::is_sorted(d->last_commit_signers.begin(), d->last_commit_signers.end()));
    EXPECT_EQ(d->last_commit_signers.size(), 3u);
    EXPECT_EQ(build(10, std::nullopt, f.set, {}).error().message(), "no commit certificate stored for 9");
    EXPECT_EQ(build(10, stored, std::nullopt, {}).error().message(), "no validator set for 9");
    // Height 1 has no parent, so neither a certificate nor a validator set is required, and
    // evidence is still carried through.
    auto first = build(1, std::nullopt, std::nullopt, {DoubleSignEvidence{}});
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->last_commit.bytes.empty());
    EXPECT_EQ(first->evidence.size(), 1u);
}

struct EvidenceFixture {
    Fixture f = Fixture::make({1, 1});
    // A value of 0 produces a nil vote; other values fill the whole id. The who argument sets the
    // claimed address, independently of the key that later signs.
    Vote vote(VoteType t, std::uint64_t h, std::uint32_t r, std::uint8_t value, std::size_t who = 0) const {
        ValueId id;
        id.bytes.fill(value);
        return Vote{t, Height(h), Round::some(r), value == 0 ? NilOrVal<ValueId>::nil() : NilOrVal<ValueId>::val(id),
                    Address::from_public_key(f.keys[who].public_key()), std::nullopt};
    }
    // Signs both votes with the same key, whatever addresses they claim. Since evidence_from also
    // accepts pairs that do not conflict or differ in type, this can produce the invalid evidence
    // that verify_evidence must refuse.
    DoubleSignEvidence evidence(const Vote& a, const Vote& b, std::size_t signer = 0) const {
        const std::pair<SignedVote, SignedVote> p{{a, f.keys[signer].sign(a.to_sign_bytes())},
                                                   {b, f.keys[signer].sign(b.to_sign_bytes())}};
        auto list = evidence_from(std::span(&p, 1), f.set);
        TESSARIL_CHECK(list.size() == 1);
        return list[0];
    }
};

TEST(VerifyEvidence, TextsInOrder) {
    const EvidenceFixture x;
    const auto good = x.evidence(x.vote(VoteType::Prevote, 5, 1, 1), x.vote(VoteType::Prevote, 5, 1, 2));
    auto bad_key = good;
    bad_key.pubkey.bytes.fill(0);
    bad_key.pubkey.bytes[0] = 2;
    auto wrong_height = good;
    wrong_height.height = 6;
    auto bad_vote_b = good;
    // 0x2a is the tag of field 5 with wire type 2 (5*8 + 2 = 42), followed by length 0, which
    // surfaces as an address of 0 bytes. Vote a stays readable, so the error names vote b.
    bad_vote_b.vote_b = tessaril_types::ByteString(Bytes{0x2a, 0x00});
    auto short_b = good;
    short_b.sig_b.bytes.pop_back();
    auto short_b_bad_a = short_b;
    // Both signatures are now faulty. Expecting the bad-signature text rather than the length text
    // proves that sig_a is verified before the length of sig_b is examined.
    short_b_bad_a.sig_a.bytes[0] ^= 1;
    const auto addr = Address::from_public_key(x.f.keys[0].public_key()).to_string();
    auto stranger = good;
    // Seed 9 gives a well-formed key outside the fixture's two validators, so parsing succeeds and
    // the membership check is what fails.
    const auto other = key(9).public_key();
    stranger.pubkey.bytes = other.as_bytes();
    struct Case {
        const char* name;
        DoubleSignEvidence e;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"conflicting values", good, "ok"},
        {"nil against a value", x.evidence(x.vote(VoteType::Precommit, 5, 1, 0), x.vote(VoteType::Precommit, 5, 1, 2)), "ok"},
        {"unusable key", bad_key, "evidence pubkey: Malformed public key encoding."},
        {"not a member", stranger, Address::from_public_key(other).to_string() + " was not a validator at 5"},
        {"vote b unreadable", bad_vote_b, "vote b: Invalid address length: expected 20, got 0"},
        {"prevote and precommit",
         x.evidence(x.vote(VoteType::Prevote, 5, 1, 1), x.vote(VoteType::Precommit, 5, 1, 2)),
         "votes are not for the same height/round/type"},
        {"declared height differs", wrong_height, "votes are not for the same height/round/type"},
        {"second vote by another",
         x.evidence(x.vote(VoteType::Prevote, 5, 1, 1), x.vote(VoteType::Prevote, 5, 1, 2, 1)),
         "votes are not both from " + addr},
        {"same value", x.evidence(x.vote(VoteType::Prevote, 5, 1, 1), x.vote(VoteType::Prevote, 5, 1, 1)), "votes do not conflict"},
        {"63-byte sig_b after sig_a verified", short_b, "signature length"},
        {"sig_a checked first", short_b_bad_a, "bad signature in evidence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(verify_evidence(c.e, x.f.set)), c.expect);
    }
    EXPECT_EQ(outcome(verify_evidence(good, std::nullopt)), "no validator set at evidence height 5");
}

TEST(EvidenceFrom, SkipsStrangersAndNilRounds) {
    const EvidenceFixture x;
    const auto a = x.vote(VoteType::Prevote, 5, 1, 1);
    const auto b = x.vote(VoteType::Prevote, 5, 1, 2);
    auto nil_round = a;
    nil_round.round = Round::nil();
    auto stranger = a;
    stranger.validator_address.bytes.fill(0xEE);
    // The signatures are left empty because evidence_from does not verify them. The first two
    // pairs must be dropped without losing the third, usable one.
    const std::vector<std::pair<SignedVote, SignedVote>> pairs = {
        {{stranger, {}}, {b, {}}}, {{nil_round, {}}, {b, {}}}, {{a, {}}, {b, {}}}};
    const auto out = evidence_from(pairs, x.f.set);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].vote_a.bytes, a.to_sign_bytes());
    EXPECT_EQ(out[0].round, 1u);
}

}  // namespace
