/*
 * Feeds a core state one input at a time and gives back the effects it yields as strings, so a
 * test can compare them with a written table. An input passes through drive, whose first callback
 * records the text of an effect and whose second supplies the value the core resumes with. State,
 * metrics and captured log lines carry over from one run to the next, while effects and last
 * describe only the latest run. The free functions at the end build signed votes and proposals
 * from plain numbers.
 */
#pragma once
// A scripted node for the effect-sequence tables: one core state, its
// metrics, a log capture, and an engine that answers by rule unless a test
// overrides an effect kind.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tessaril/core_consensus/testing/engine.hpp"
#include "tessaril/log.hpp"

namespace qor_rarodadezuva_core_consensus::testing {

namespace log = tessaril::log;

// Members are initialised in the order they stand here: guard needs capture, and state needs set,
// me and clock, so those must stay above their users.
struct Node {
    tc::TestValidatorSet set;
    tc::TestAddress me;
    ManualClock clock;
    Metrics metrics = Metrics::make();
    std::shared_ptr<log::CaptureSubscriber> capture = std::make_shared<log::CaptureSubscriber>();
    log::ScopedSubscriber guard{capture};
    CState state;
    std::map<EK, std::function<CResume(const CEffect&)>> overrides;
    std::vector<std::string> effects;
    std::optional<CoreResult<Ctx>> last;

    explicit Node(std::size_t n = 4, std::uint32_t me_no = 2, ValuePayload payload = ValuePayload::ProposalOnly,
                  std::uint8_t enabled = 1, std::vector<std::uint64_t> powers = {})
        : set(tc::TestValidatorSet::make(n, std::move(powers))),
          me(tc::TestAddress::of(me_no)),
          state(Ctx{}, 1, set, Params<Ctx>{ct::ThresholdParams{}, me, payload, enabled}, 100, 500, clock.clock()) {}

    /// Runs one input; the effects it yielded, in order.
    std::vector<std::string> run(CInput in) {
        effects.clear();
        // An error from drive is only kept in last; a test that expects success has to look there,
        // as run returns the effects either way.
        last = drive(
            state, metrics, std::move(in), [&](const CEffect& e) { effects.push_back(effect_str(e)); },
            [&](const CEffect& e) {
                // Uses find rather than operator[], which would insert an empty function for a
                // kind with no override, and calling that throws.
                if (auto it = overrides.find(e.kind()); it != overrides.end()) return it->second(e);
                return default_answer(e);
            });
        return effects;
    }
    std::vector<std::string> start(std::uint64_t h, std::optional<ct::Duration> target = std::nullopt, bool restart = false) {
        return run(CInput::start_height(h, set, target, restart));
    }
    /// Log lines since the last clear: "LEVEL message k=v ...".
    std::vector<std::string> logs(bool with_fields = true) const {
        std::vector<std::string> out;
        for (const auto& r : capture->records()) {
            std::string l = std::string(log::level_name(r.level)) + " " + r.message;
            if (with_fields)
                for (const auto& f : r.fields) l += " " + f.key + "=" + f.value;
            out.push_back(l);
        }
        return out;
    }
    // The prefix starts with the level and may run on into the fields, as logs() is called with
    // them; rfind at position 0 matches only at the start of a line.
    bool logged(const std::string& prefix) const {
        for (const auto& l : logs())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

[[nodiscard]] inline ct::SignedVote<Ctx> vote(ct::VoteType t, std::uint64_t h, std::uint32_t r,
                                              std::optional<std::uint64_t> v, std::uint32_t from) {
    // An absent v votes nil; 0 is an ordinary value id, so passing 0 is not the same as passing
    // nullopt.
    auto value = v ? ct::NilOrVal<tc::TestValueId>::val(tc::TestValueId{*v}) : ct::NilOrVal<tc::TestValueId>::nil();
    return tc::sign(tc::TestVote{t, h, Round::some(r), value, tc::TestAddress::of(from), std::nullopt});
}
[[nodiscard]] inline ct::SignedVote<Ctx> prevote(std::uint64_t h, std::uint32_t r, std::optional<std::uint64_t> v,
                                                 std::uint32_t from) {
    return vote(ct::VoteType::Prevote, h, r, v, from);
}
[[nodiscard]] inline ct::SignedVote<Ctx> precommit(std::uint64_t h, std::uint32_t r, std::optional<std::uint64_t> v,
                                                   std::uint32_t from) {
    return vote(ct::VoteType::Precommit, h, r, v, from);
}
/// A peer id with an identity digest of one byte.
[[nodiscard]] inline qor_rarodadezuva_peer::PeerId peer(std::uint8_t n = 1) {
    const std::uint8_t bytes[] = {0x00, 0x01, n};
    return *qor_rarodadezuva_peer::PeerId::from_bytes(tessaril::ByteView(bytes, sizeof bytes));
}
[[nodiscard]] inline tc::TestValue value(std::uint64_t id, std::size_t size = 8) { return tc::TestValue{tc::TestValueId{id}, size}; }
[[nodiscard]] inline ct::SignedProposal<Ctx> proposal(std::uint64_t h, std::uint32_t r, std::uint64_t v, std::uint32_t from,
                                                      Round pol = Round::nil(), std::size_t size = 8) {
    return tc::sign(tc::TestProposal{h, Round::some(r), value(v, size), pol, tc::TestAddress::of(from)});
}

}  // namespace qor_rarodadezuva_core_consensus::testing
