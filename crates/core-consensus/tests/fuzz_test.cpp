// Random inputs against one node: unknown validators, bad signatures,
// broken certificates, rounds up to 2^32 - 1, heights around the current
// one, and now and then a resume of the wrong variant. Truthful answers
// never end an input with an error; a wrong variant ends it with
// UnexpectedResume; nothing stops the process. TESSARIL_FUZZ_INPUTS sets
// the number of inputs, TESSARIL_TEST_SEED the seed.

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "tessaril/core_consensus/testing/engine.hpp"
#include "tessaril/testing/seed.hpp"

namespace {

using namespace qor_rarodadezuva_core_consensus;
using namespace qor_rarodadezuva_core_consensus::testing;

// SplitMix64: a counter advanced by a fixed odd step, then mixed. The test draws its choices from
// one instance, so a seed replays the whole run, and one draw added or removed shifts the choices
// after it.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // The result lies in [0, n). With n == 0 it returns 0 without drawing, which also keeps the
    // modulo from dividing by zero.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
};

TEST(CoreFuzz, RandomInputsNeverStopTheNode) {
    std::uint64_t inputs = 200'000;
    // Base 0 accepts decimal, 0x hexadecimal and octal with a leading zero. Text that is no number
    // parses as 0, and then the loop runs no inputs. An empty variable keeps the default.
    if (const char* env = std::getenv("TESSARIL_FUZZ_INPUTS"); env != nullptr && *env != '\0')
        inputs = std::strtoull(env, nullptr, 0);
    Rng rng{tessaril::testing::test_seed("CoreFuzz")};
    // Gives 4 to 7 validators. This node is address 1.
    const std::size_t n = 4 + rng.below(4);
    auto set = tc::TestValidatorSet::make(n);
    Metrics metrics = Metrics::make();
    // The payload mode is drawn once per run, so reaching another mode takes another seed.
    const auto payload = static_cast<ValuePayload>(rng.below(3));
    CState state(Ctx{}, 1, set, Params<Ctx>{ct::ThresholdParams{}, tc::TestAddress::of(1), payload, 1}, 10, 50);
    std::int64_t now = 0;
    // The lambda reads now by reference, so simulated time moves between inputs and stands still
    // while one input is handled.
    state.clock = [&now] { return std::chrono::nanoseconds(now); };

    // Half the draws are rounds 0 to 3, so that votes meet in the same round. The rest split
    // evenly between the largest 32-bit round, an arbitrary one and nil.
    auto round = [&]() -> Round {
        switch (rng.below(6)) {
        case 0: return Round::some(std::numeric_limits<std::uint32_t>::max());
        case 1: return Round::some(static_cast<std::uint32_t>(rng.next()));
        case 2: return Round::nil();
        default: return Round::some(static_cast<std::uint32_t>(rng.below(4)));
        }
    };
    // Five draws in eight give the node's height at the time of the call, the others the height
    // below, the next one, or one up to 200 ahead. At height 0 the lower height stays 0 instead of
    // wrapping round.
    auto height = [&]() -> std::uint64_t {
        const std::uint64_t h = state.height();
        switch (rng.below(8)) {
        case 0: return h > 0 ? h - 1 : 0;
        case 1: return h + 1;
        case 2: return h + 1 + rng.below(200);
        default: return h;
        }
    };
    // Draws 1 to n + 2: with n = 4, addresses 5 and 6 belong to no validator.
    auto addr = [&] { return tc::TestAddress::of(static_cast<std::uint32_t>(1 + rng.below(n + 2))); };
    // Four value ids make it likely that independent votes agree and reach a quorum.
    auto value_id = [&] { return tc::TestValueId{rng.below(4)}; };
    auto target = [&]() -> ct::NilOrVal<tc::TestValueId> {
        return rng.below(3) == 0 ? ct::NilOrVal<tc::TestValueId>::nil() : ct::NilOrVal<tc::TestValueId>::val(value_id());
    };
    // One signature in six gets the lowest bit of one byte flipped, in bytes 20 to 27. The length
    // stays the same, so it fails in verification and not in parsing.
    auto corrupt = [&](tc::TestSignature& s) {
        if (rng.below(6) == 0) s.bytes[20 + rng.below(8)] ^= 1;
    };
    auto signed_vote = [&] {
        // Inside braces the language evaluates left to right, so these draws keep their order on
        // any compiler. An ordinary function call with the same arguments would not promise that.
        auto v = tc::TestVote{rng.below(2) ? ct::VoteType::Prevote : ct::VoteType::Precommit, height(), round(), target(), addr(), std::nullopt};
        // The round and the extension are settled before signing, because the signature must
        // belong to the final message. A nil round becomes round 0.
        if (v.round.is_nil()) v.round = Round::some(0);
        if (rng.below(10) == 0) v.extension = tc::TestSignedExtension{tessaril::Bytes{1, 2}, {}};
        auto sv = tc::sign(v);
        corrupt(sv.signature);
        return sv;
    };

    ASSERT_TRUE(drive(state, metrics, CInput::start_height(1, set, std::nullopt, false), [](const CEffect&) {}, default_answer));
    // wrong counts the false answers given, unexpected the inputs that ended because of one.
    std::uint64_t wrong = 0, unexpected = 0;
    for (std::uint64_t k = 0; k < inputs; ++k) {
        // Advances the clock by 0 to 199 ms in nanoseconds.
        now += static_cast<std::int64_t>(rng.below(200)) * 1'000'000;
        // The vote is built on each pass, even when a case below replaces it. Cases 0 to 2, case
        // 11 and most draws of case 10 keep it.
        CInput in = CInput::vote(signed_vote());
        switch (rng.below(12)) {
        case 0: case 1: case 2: break;
        case 3: {
            auto p = tc::sign(tc::TestProposal{height(), round(), tc::TestValue{value_id(), 8}, round(), addr()});
            // Changing the round breaks the first signature, so the proposal is signed again
            // before it may be corrupted. The proof-of-lock round may stay nil.
            if (p.message.round.is_nil()) p.message.round = Round::some(0);
            p = tc::sign(p.message);
            corrupt(p.signature);
            in = CInput::proposal(p);
            break;
        }
        case 4: {
            ct::PolkaCertificate<Ctx> c{height(), round(), value_id(), {}};
            // Takes 0 to n + 1 signers with replacement, so certificates come with too little
            // power, with repeated signers and with strangers.
            for (std::size_t i = 0, m = rng.below(n + 2); i < m; ++i) {
                auto a = addr();
                auto sv = tc::sign(tc::TestVote{ct::VoteType::Prevote, c.height, c.round, ct::NilOrVal<tc::TestValueId>::val(c.value_id), a, std::nullopt});
                corrupt(sv.signature);
                c.polka_signatures.push_back({a, sv.signature});
            }
            in = CInput::polka_certificate(c);
            break;
        }
        case 5: {
            std::vector<ct::SignedVote<Ctx>> votes;
            // Height and round are shared by the votes, while type and target vary per vote, so a
            // certificate may mix prevotes with precommits and values with nil.
            const auto h = height();
            const auto r = round();
            for (std::size_t i = 0, m = rng.below(n + 2); i < m; ++i) {
                auto sv = tc::sign(tc::TestVote{rng.below(2) ? ct::VoteType::Prevote : ct::VoteType::Precommit, h, r, target(), addr(), std::nullopt});
                corrupt(sv.signature);
                votes.push_back(sv);
            }
            in = CInput::round_certificate(ct::RoundCertificate<Ctx>::new_from_votes(
                h, r, rng.below(2) ? ct::RoundCertificateType::Skip : ct::RoundCertificateType::Precommit, votes));
            break;
        }
        case 6: {
            // The wire carries a commit certificate's round as a number.
            const auto h = height();
            const auto r = Round::some(static_cast<std::uint32_t>(rng.below(2) ? rng.below(4) : rng.next()));
            const auto id = value_id();
            std::vector<ct::SignedVote<Ctx>> votes;
            for (std::size_t i = 0, m = rng.below(n + 2); i < m; ++i) {
                auto sv = tc::sign(tc::TestVote{ct::VoteType::Precommit, h, r, ct::NilOrVal<tc::TestValueId>::val(id), addr(), std::nullopt});
                corrupt(sv.signature);
                votes.push_back(sv);
            }
            const std::uint8_t peer_bytes[] = {0x00, 0x01, 0x07};
            auto peer = *qor_rarodadezuva_peer::PeerId::from_bytes(tessaril::ByteView(peer_bytes, 3));
            in = CInput::sync_value_response(ct::ValueResponse<Ctx>{peer, {}, ct::CommitCertificate<Ctx>::make(h, r, id, votes)});
            break;
        }
        case 7: {
            static constexpr ct::TimeoutKind::Tag TAGS[] = {ct::TimeoutKind::Tag::Propose, ct::TimeoutKind::Tag::Prevote,
                                                             ct::TimeoutKind::Tag::Precommit, ct::TimeoutKind::Tag::Rebroadcast,
                                                             ct::TimeoutKind::Tag::FinalizeHeight};
            // Half the timeouts name the current round. Random rounds alone would seldom match it,
            // and timeouts for other rounds are ignored.
            ct::Timeout t{ct::TimeoutKind{TAGS[rng.below(5)], ct::Duration::from_millis(rng.below(3000))}, rng.below(2) ? state.round() : round()};
            in = CInput::timeout_elapsed(t);
            break;
        }
        case 8: in = CInput::propose(LocallyProposedValue<Ctx>{height(), rng.below(2) ? state.round() : round(), tc::TestValue{value_id(), 8}}); break;
        case 9: {
            ProposedValue<Ctx> pv{height(), round(), round(), addr(), tc::TestValue{value_id(), 8},
                                  rng.below(4) == 0 ? ct::Validity::Invalid : ct::Validity::Valid};
            in = CInput::proposed_value(pv, rng.below(2) ? ValueOrigin::Sync : ValueOrigin::Consensus);
            break;
        }
        case 10:
            // One case in twelve times one in twenty: about one input in 240 starts a height, some
            // 830 in the default run. A third of these restart the current height, the others go
            // one up.
            if (rng.below(20) == 0) {
                const bool restart = rng.below(3) == 0;
                in = CInput::start_height(restart ? state.height() : state.height() + 1, set,
                                          rng.below(2) ? std::optional(ct::Duration::from_secs(2)) : std::nullopt, restart);
            }
            break;
        default: break;
        }
        bool lied = false;
        auto result = drive(
            state, metrics, std::move(in), [](const CEffect&) {},
            [&](const CEffect& e) {
                // A false answer is the wrong variant, except on VerifySignature: there it has the
                // expected variant and merely calls the signature valid, so the input goes on.
                if (rng.below(500) == 0) {
                    lied = true;
                    ++wrong;
                    return e.kind() == EK::SignVote ? CResume::cont() : CResume::signature_validity(true);
                }
                return default_answer(e);
            });
        // An error is accepted just where this input got a false answer, and then just as
        // UnexpectedResume.
        if (!result) {
            ASSERT_TRUE(lied) << "input " << k << " failed on truthful answers: " << result.error().message();
            ASSERT_EQ(result.error().kind, CError::Kind::UnexpectedResume) << result.error().message();
            ++unexpected;
            // An input cut short may leave its height half started; the
            // engine starts the height over.
            ASSERT_TRUE(drive(state, metrics, CInput::start_height(state.height(), set, std::nullopt, true),
                              [](const CEffect&) {}, default_answer));
        }
    }
    // One input can take several false answers but fails once at most, and a false answer need not
    // fail it, hence less or equal.
    EXPECT_LE(unexpected, wrong);
}

}  // namespace
