// The fuzzer's bytes as a run of one node: the first bytes pick the
// validator count and payload mode, then each input takes a kind byte and
// the bytes its fields need (heights around the current one, rounds up to
// 2^32 - 1, unknown validators, bad signatures, broken certificates, now
// and then a resume of the wrong variant). Truthful answers never end an
// input with an error; a wrong variant ends it with UnexpectedResume;
// nothing stops the process.
//
// Seed corpus (fuzz/corpus): short runs that reach each input kind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "tessaril/core_consensus/testing/engine.hpp"

namespace {

using namespace qor_rarodadezuva_core_consensus;
using namespace qor_rarodadezuva_core_consensus::testing;

/// Reads the input; zeros once it runs out.
struct Bytes {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t u8() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        // The first byte read becomes the highest: 01 02 03 04 gives 0x01020304. If the input ends
        // after 01 02, the rest is filled with zeros and the result is 0x01020000.
        for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
        return v;
    }
    // Gives a number from 0 to m - 1 out of a single byte, so a range above 256 would not be
    // covered. For m = 0 it returns 0 without a division and without using up a byte.
    std::uint64_t below(std::uint64_t m) { return m == 0 ? 0 : u8() % m; }
};

// Aborts rather than returning, because the fuzzer takes a crash of the process as its sign that
// this input is a finding.
[[noreturn]] void stop(const char* what, const std::string& detail) {
    std::fprintf(stderr, "core fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    // Between 4 and 7 validators.
    const std::size_t n = 4 + in.below(4);
    auto set = tc::TestValidatorSet::make(n);
    // Built once and shared by every input the process runs; only the state is made anew for each
    // call.
    static const Metrics metrics = Metrics::make();
    const auto payload = static_cast<ValuePayload>(in.below(3));
    CState state(Ctx{}, 1, set, Params<Ctx>{ct::ThresholdParams{}, tc::TestAddress::of(1), payload, 1}, 10, 50);
    std::int64_t now = 0;
    // Time comes from a counter that the loop below moves on, so a given input takes the same path
    // on each run, whatever the speed of the machine.
    state.clock = [&now] { return std::chrono::nanoseconds(now); };

    // Of the six outcomes one is the largest round, one an arbitrary 32-bit round and one nil; the
    // other three give rounds 0 to 3, so that enough messages land near the current round to have
    // an effect.
    auto round = [&]() -> Round {
        switch (in.below(6)) {
        case 0: return Round::some(std::numeric_limits<std::uint32_t>::max());
        case 1: return Round::some(in.u32());
        case 2: return Round::nil();
        default: return Round::some(static_cast<std::uint32_t>(in.below(4)));
        }
    };
    // For messages that are built with a defined round: nil is turned into round 0.
    auto some_round = [&] {
        const Round r = round();
        return r.is_nil() ? Round::some(0) : r;
    };
    auto height = [&]() -> std::uint64_t {
        const std::uint64_t h = state.height();
        switch (in.below(8)) {
        // The test for 0 keeps the unsigned height from wrapping when there is no height below the
        // current one.
        case 0: return h > 0 ? h - 1 : 0;
        case 1: return h + 1;
        case 2: return h + 1 + in.u8();
        default: return h;
        }
    };
    // The ids run from 1 to n + 2, two more than the set has members, so some draws name an
    // address that the set does not hold.
    auto addr = [&] { return tc::TestAddress::of(static_cast<std::uint32_t>(1 + in.below(n + 2))); };
    auto value_id = [&] { return tc::TestValueId{in.below(4)}; };
    auto target = [&]() -> ct::NilOrVal<tc::TestValueId> {
        return in.below(3) == 0 ? ct::NilOrVal<tc::TestValueId>::nil() : ct::NilOrVal<tc::TestValueId>::val(value_id());
    };
    auto corrupt = [&](tc::TestSignature& s) {
        // A byte below 32, one value in eight, flips the lowest bit of one of the signature bytes
        // 20 to 27. Once the input has run out u8 gives 0, so signatures made after that point
        // have byte 20 changed.
        if (const auto b = in.u8(); b < 32) s.bytes[20 + (b & 7)] ^= 1;
    };
    auto vote_type = [&] { return in.below(2) ? ct::VoteType::Prevote : ct::VoteType::Precommit; };

    auto truthful = [](const CEffect&) {};
    if (!drive(state, metrics, CInput::start_height(1, set, std::nullopt, false), truthful, default_answer))
        stop("start", "the first height did not start");

    // Bounded, so that a long input stays quick.
    for (int k = 0; k < 256 && in.n > 0; ++k) {
        // Moves the clock by 0 to 510 ms per input, so the 2 s target time that a height may be
        // started with can pass within a few inputs or stay open over many.
        now += static_cast<std::int64_t>(in.u8()) * 2'000'000;
        // Only a starting value for the variable; each branch of the switch below replaces it.
        CInput input = CInput::start_height(state.height() + 1, set, std::nullopt, false);
        const std::uint8_t kind = in.u8();
        switch (kind % 11) {
        case 0: {
            auto v = tc::TestVote{vote_type(), height(), some_round(), target(), addr(), std::nullopt};
            if (in.below(10) == 0) v.extension = tc::TestSignedExtension{tessaril::Bytes{1, 2}, {}};
            auto sv = tc::sign(v);
            corrupt(sv.signature);
            input = CInput::vote(sv);
            break;
        }
        case 1: {
            const auto h = height();
            const auto r = some_round();
            auto p = tc::sign(tc::TestProposal{h, r, tc::TestValue{value_id(), 8}, round(), addr()});
            corrupt(p.signature);
            input = CInput::proposal(p);
            break;
        }
        case 2: {
            ct::PolkaCertificate<Ctx> c{height(), round(), value_id(), {}};
            // m is drawn once, before the loop, and can reach n + 1. The signers are drawn freely,
            // so the same address can appear twice in a certificate.
            for (std::size_t i = 0, m = in.below(n + 2); i < m; ++i) {
                auto a = addr();
                // Signs the prevote that the certificate's own fields describe, so an entry that
                // is not corrupted carries a signature over matching content.
                auto sv = tc::sign(tc::TestVote{ct::VoteType::Prevote, c.height, c.round,
                                                ct::NilOrVal<tc::TestValueId>::val(c.value_id), a, std::nullopt});
                corrupt(sv.signature);
                c.polka_signatures.push_back({a, sv.signature});
            }
            input = CInput::polka_certificate(c);
            break;
        }
        case 3: {
            const auto h = height();
            const auto r = round();
            std::vector<ct::SignedVote<Ctx>> votes;
            for (std::size_t i = 0, m = in.below(n + 2); i < m; ++i) {
                // Type and target are drawn for each vote, so one certificate can mix prevotes and
                // precommits for different values.
                auto sv = tc::sign(tc::TestVote{vote_type(), h, r, target(), addr(), std::nullopt});
                corrupt(sv.signature);
                votes.push_back(sv);
            }
            input = CInput::round_certificate(ct::RoundCertificate<Ctx>::new_from_votes(
                h, r, in.below(2) ? ct::RoundCertificateType::Skip : ct::RoundCertificateType::Precommit, votes));
            break;
        }
        case 4: {
            const auto h = height();
            const auto r = some_round();
            const auto id = value_id();
            std::vector<ct::SignedVote<Ctx>> votes;
            for (std::size_t i = 0, m = in.below(n + 2); i < m; ++i) {
                auto sv = tc::sign(tc::TestVote{ct::VoteType::Precommit, h, r, ct::NilOrVal<tc::TestValueId>::val(id), addr(),
                                                std::nullopt});
                corrupt(sv.signature);
                votes.push_back(sv);
            }
            const std::uint8_t peer_bytes[] = {0x00, 0x01, 0x07};
            auto peer = *qor_rarodadezuva_peer::PeerId::from_bytes(tessaril::ByteView(peer_bytes, 3));
            input = CInput::sync_value_response(ct::ValueResponse<Ctx>{peer, {}, ct::CommitCertificate<Ctx>::make(h, r, id, votes)});
            break;
        }
        case 5: {
            static constexpr ct::TimeoutKind::Tag TAGS[] = {ct::TimeoutKind::Tag::Propose, ct::TimeoutKind::Tag::Prevote,
                                                             ct::TimeoutKind::Tag::Precommit, ct::TimeoutKind::Tag::Rebroadcast,
                                                             ct::TimeoutKind::Tag::FinalizeHeight};
            const auto tag = TAGS[in.below(5)];
            const auto wait = ct::Duration::from_millis(in.u8() * 12);
            // Half of the timeouts name the current round, since the core ignores a timeout for
            // another round before it looks at its kind.
            input = CInput::timeout_elapsed(ct::Timeout{ct::TimeoutKind{tag, wait}, in.below(2) ? state.round() : round()});
            break;
        }
        case 6:
            input = CInput::propose(LocallyProposedValue<Ctx>{height(), in.below(2) ? state.round() : round(),
                                                              tc::TestValue{value_id(), 8}});
            break;
        case 7: {
            const auto h = height();
            const auto r = round();
            const auto vr = round();
            ProposedValue<Ctx> pv{h, r, vr, addr(), tc::TestValue{value_id(), 8},
                                  in.below(4) == 0 ? ct::Validity::Invalid : ct::Validity::Valid};
            input = CInput::proposed_value(pv, in.below(2) ? ValueOrigin::Sync : ValueOrigin::Consensus);
            break;
        }
        case 8: {
            // One time in three the current height is started over instead of moving on to the
            // next.
            const bool restart = in.below(3) == 0;
            input = CInput::start_height(restart ? state.height() : state.height() + 1, set,
                                         in.below(2) ? std::optional(ct::Duration::from_secs(2)) : std::nullopt, restart);
            break;
        }
        default: {
            // Several honest-looking votes at once, so heights move on.
            auto sv = tc::sign(tc::TestVote{vote_type(), state.height(), state.round().is_nil() ? Round::some(0) : state.round(),
                                            target(), addr(), std::nullopt});
            input = CInput::vote(sv);
            break;
        }
        }
        // The top bit of the kind byte asks for a wrong resume at the
        // effect its low bits count to.
        const bool lie = (kind & 0x80) != 0;
        // Bits 4 to 6 say how many effects are answered truthfully first. Kind byte 0x93 (147)
        // gives 147 % 11 = 4, a sync response; its top bit asks for a lie and its count is 1, so
        // the second effect gets the wrong answer. An input with fewer effects than that ends
        // without a lie and has to succeed.
        std::size_t countdown = (kind >> 4) & 0x7;
        bool lied = false;
        auto result = drive(state, metrics, std::move(input), truthful, [&](const CEffect& e) {
            if (lie && !lied && countdown-- == 0) {
                lied = true;
                // Always a variant the effect does not take.
                return e.kind() == EK::SignVote || e.kind() == EK::VerifySignature ? CResume::cont()
                                                                                    : CResume::signature_validity(true);
            }
            return default_answer(e);
        });
        if (!result) {
            // An error is accepted only after a lie. The opposite is not demanded: a lie told
            // while a synced certificate is being checked can end in success, because
            // on_value_response reports that error through an InvalidSyncValue effect.
            if (!lied) stop("failed on truthful answers", result.error().message());
            if (result.error().kind != CError::Kind::UnexpectedResume) stop("wrong error for a wrong resume", result.error().message());
            // An input cut short may leave its height half started; the
            // engine starts the height over.
            if (!drive(state, metrics, CInput::start_height(state.height(), set, std::nullopt, true), truthful, default_answer))
                stop("restart", "the height did not start over");
        }
    }
    return 0;
}
