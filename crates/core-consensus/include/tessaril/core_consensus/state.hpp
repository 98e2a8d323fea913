/*
 * Collects the two halves of a proposal, the signed message and the full value with its validity,
 * whichever comes first, and keeps them beside the round driver of one height. Both halves enter
 * through the store methods of State, which pass them to the keeper; there an entry starts with
 * one half and becomes Full when the other half with the same value id turns up in any round of
 * that height. Height, round, step and validator set are read from the driver, so they are not
 * stored twice. A change of height goes through reset_for_height, which moves the driver and drops
 * what belonged to the old height in one call, while inputs buffered with buffer_input stay
 * queued. Lookups mostly return pointers into live storage, to be used before the next store or
 * reset.
 */
#pragma once
// The consensus core's state for the running height: the round driver, the
// buffer of early inputs, the keeper that pairs signed proposals with their
// full values, the node's last signed votes and the timing of the height.
// Owned by the engine's consensus actor; one handler at a time uses it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessaril/check.hpp"
#include "tessaril/core_consensus/types.hpp"
#include "tessaril/core_consensus/util/bounded_queue.hpp"
#include "tessaril/core_driver/driver.hpp"
#include "tessaril/log.hpp"
#include "tessaril/metrics/metrics.hpp"

namespace qor_rarodadezuva_core_consensus {

inline constexpr const char* STATE_TARGET = "qor_rarodadezuva_core_consensus::state";
inline constexpr const char* FULL_PROPOSAL_TARGET = "qor_rarodadezuva_core_consensus::full_proposal";

/// The bytes of buffered proposals and values one node holds at most.
inline constexpr std::size_t DEFAULT_QUEUE_BYTE_BUDGET = std::size_t{128} << 20;

using qor_rarodadezuva_metrics::Metrics;
using Step = qor_rarodadezuva_core_state_machine::Step;

/// A monotonic instant, injected so that tests and simulations set the time.
using Clock = std::function<std::chrono::nanoseconds()>;
// The epoch of steady_clock is unspecified, so a reading means something only as a difference from
// another reading of the same clock. It is not wall time and can't be compared across machines.
[[nodiscard]] inline Clock system_clock() {
    return [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()); };
}

namespace full_proposal {

// One slot of the keeper. The kind tells which optionals are engaged, so build entries through the
// factories below, which set both together. A ProposalOnly entry does have a value inside its
// signed message, but its own value field stays empty until the value arrives with a validity.
template <ct::Context C>
struct Entry {
    enum class Kind : std::uint8_t { Full, ProposalOnly, ValueOnly, Empty };
    Kind kind = Kind::Empty;
    std::optional<ct::SignedProposal<C>> proposal;  ///< Full, ProposalOnly
    std::optional<typename C::Value> value;         ///< Full, ValueOnly
    ct::Validity validity = ct::Validity::Valid;    ///< Full, ValueOnly

    [[nodiscard]] static Entry full(ct::SignedProposal<C> p, typename C::Value v, ct::Validity validity) {
        return Entry{Kind::Full, std::move(p), std::move(v), validity};
    }
    [[nodiscard]] static Entry proposal_only(ct::SignedProposal<C> p) {
        // Valid is just the field's default here and no verdict on the value. Lookups by value id
        // skip this kind, and the real validity is written when the entry becomes Full.
        return Entry{Kind::ProposalOnly, std::move(p), std::nullopt, ct::Validity::Valid};
    }
    [[nodiscard]] static Entry value_only(typename C::Value v, ct::Validity validity) {
        return Entry{Kind::ValueOnly, std::nullopt, std::move(v), validity};
    }
    // Requires an engaged proposal, so test for Full or ProposalOnly first; dereferencing an empty
    // optional is undefined behaviour. The id is computed from the value inside the signed
    // message, not from the separate value field.
    [[nodiscard]] typename C::ValueId proposal_value_id() const { return proposal->message.value.id(); }
    friend bool operator==(const Entry&, const Entry&) = default;
};

template <ct::Context C>
[[nodiscard]] std::string debug_string(const Entry<C>& e) {
    using K = typename Entry<C>::Kind;
    // The kind is what makes each dereference below legal: a case touches just the optionals that
    // its factory fills.
    switch (e.kind) {
    case K::Full:
        return ct::debug_tuple("Full", debug_string(*e.proposal) + ", " + debug_string(*e.value) + ", " +
                                           debug_string(e.validity));
    case K::ProposalOnly: return ct::debug_tuple("ProposalOnly", debug_string(*e.proposal));
    case K::ValueOnly: return ct::debug_tuple("ValueOnly", debug_string(*e.value) + ", " + debug_string(e.validity));
    case K::Empty: return "Empty";
    }
    return {};
}

/// A found value with the validity recorded for it.
template <ct::Context C>
struct ValueAndValidity {
    // Points into an entry of the keeper and owns nothing. Adding an entry to the same key can
    // reallocate its vector, and clear() destroys it, so copy the value if it must outlive either.
    const typename C::Value* value = nullptr;
    // Has meaning only when value is set. A failed lookup also reads Valid, so test the bool
    // conversion before using this field.
    ct::Validity validity = ct::Validity::Valid;
    explicit operator bool() const noexcept { return value != nullptr; }
};

}  // namespace full_proposal

/// Signed proposals and full values of the current height, keyed by
/// (height, round), each key's entries in insertion order.
template <ct::Context C>
class FullProposalKeeper {
public:
    using Height = typename C::Height;
    using Entry = full_proposal::Entry<C>;
    using Key = std::pair<Height, Round>;
    using Map = std::map<Key, std::vector<Entry>>;

    /// The first Full (by its proposal's id) or ValueOnly entry with that
    /// value id, rounds ascending.
    [[nodiscard]] full_proposal::ValueAndValidity<C> get_value_by_id(const Height& h, const typename C::ValueId& id) const {
        // Keys sort by height, then round, so starting at the nil round and stopping at the first
        // other height visits the whole height, provided nil sorts before the defined rounds.
        // ProposalOnly entries are passed over, as they have no validity to report.
        for (auto it = m_map.lower_bound(Key{h, Round::nil()}); it != m_map.end() && it->first.first == h; ++it) {
            for (const auto& e : it->second) {
                check_not_empty(e);
                if (e.kind == Entry::Kind::Full && e.proposal_value_id() == id) return {&*e.value, e.validity};
                if (e.kind == Entry::Kind::ValueOnly && e.value->id() == id) return {&*e.value, e.validity};
            }
        }
        return {};
    }

    /// Records a value's validity as the application reported it anew.
    static void handle_validity_change(const Height& h, Round r, const typename C::ValueId& id, ct::Validity& stored,
                                       ct::Validity fresh, const char* kind) {
        namespace log = tessaril::log;
        // Hearing the same verdict again is normal and changes nothing. Past this point the two
        // differ, and only one direction is taken over: a stored Invalid becomes Valid, whereas a
        // stored Valid stays Valid and the contrary report is just logged.
        if (stored == fresh) return;
        if (stored == ct::Validity::Invalid) {
            TESSARIL_WARN(FULL_PROPOSAL_TARGET, "Application changed its mind on {}'s validity: Invalid --> Valid", kind,
                          log::kv("height", h), log::kv("round", r), log::kv("value.id", id));
            stored = ct::Validity::Valid;
        } else {
            TESSARIL_ERROR(FULL_PROPOSAL_TARGET,
                           "Application changed its mind on {}'s validity: Valid --> Invalid; this should not happen",
                           kind, log::kv("height", h), log::kv("round", r), log::kv("value.id", id));
        }
    }

    /// Steps 3 and 4 of storing a value: its own key, then every proposal of
    /// the height that waits for it.
    void store_value(const Height& h, Round r, const typename C::Value& value, ct::Validity validity) {
        // Example: proposals for id A wait in rounds 0 and 2, and the value arrives for round 1.
        // Round 1 has no entry to match, so it gains a ValueOnly entry; the second pass then turns
        // the entries of rounds 0 and 2 into Full ones with the same value and validity.
        const auto id = value.id();
        // Creates the key if it is new. The reference stays good because std::map does not move
        // its nodes.
        auto& list = m_map[Key{h, r}];
        bool handled = false;
        for (auto& e : list) {
            check_not_empty(e);
            if (e.kind == Entry::Kind::Full && e.proposal_value_id() == id) {
                handle_validity_change(h, r, id, e.validity, validity, "full proposal");
                handled = true;
            } else if (e.kind == Entry::Kind::ValueOnly && e.value->id() == id) {
                handle_validity_change(h, r, id, e.validity, validity, "value");
                handled = true;
            } else if (e.kind == Entry::Kind::ProposalOnly && e.proposal_value_id() == id) {
                // The entry is swapped for an Empty one so that its proposal can be moved out,
                // then overwritten at once. Empty must not outlast these two statements, as the
                // next scan that meets it fails its check.
                Entry taken = std::exchange(e, Entry{});
                e = Entry::full(std::move(*taken.proposal), value, validity);
                handled = true;
            }
            // One match is enough, since store_proposal drops a second proposal with the same id
            // in a round.
            if (handled) break;
        }
        if (!handled) list.push_back(Entry::value_only(value, validity));

        // The pass above has left this id in the height, either matched or newly added, so the
        // lookup must succeed.
        const auto found = get_value_by_id(h, id);
        TESSARIL_CHECK(found);
        // Value and validity are copied out first, so the loop does not depend on a pointer into
        // the entries it is rewriting.
        const typename C::Value v = *found.value;
        const ct::Validity vv = found.validity;
        for (auto it = m_map.lower_bound(Key{h, Round::nil()}); it != m_map.end() && it->first.first == h; ++it)
            for (auto& e : it->second)
                if (e.kind == Entry::Kind::ProposalOnly && e.proposal_value_id() == id) {
                    Entry taken = std::exchange(e, Entry{});
                    e = Entry::full(std::move(*taken.proposal), v, vv);
                }
    }

    // Handles four cases in order: a proposal already known is dropped, a value waiting in the
    // same round is joined in place, a value known from another round is copied, and otherwise the
    // proposal waits. Example: the value of A was stored for round 1 and its proposal comes for
    // round 3; round 3 gains a Full entry with a copy of that value and its validity, and round 1
    // keeps its own entry.
    void store_proposal(const ct::SignedProposal<C>& sp) {
        const auto& p = sp.message;
        const auto id = p.value.id();
        const Key key{p.height, p.round};
        if (auto it = m_map.find(key); it != m_map.end()) {
            for (auto& e : it->second) {
                check_not_empty(e);
                // Duplicates are judged by value id within the round, and the first one stored
                // wins. Two proposals of one round with different ids are both kept.
                if ((e.kind == Entry::Kind::Full || e.kind == Entry::Kind::ProposalOnly) && e.proposal_value_id() == id)
                    return;
                if (e.kind == Entry::Kind::ValueOnly && *e.value == p.value) {
                    Entry taken = std::exchange(e, Entry{});
                    e = Entry::full(sp, std::move(*taken.value), taken.validity);
                    return;
                }
            }
        }
        auto found = get_value_by_id(p.height, id);
        // The entry, with its copy of the value, is complete before push_back runs. This order
        // matters because found may point into the very vector that push_back reallocates.
        Entry entry = found ? Entry::full(sp, *found.value, found.validity) : Entry::proposal_only(sp);
        m_map[key].push_back(std::move(entry));
    }

    /// The first Full entry of exactly (h, r) proposed by `address`.
    [[nodiscard]] const Entry* full_proposal_at_round_and_proposer(const Height& h, Round r,
                                                                   const typename C::Address& address) const {
        // Proposals still waiting for their value are not returned; proposal_by finds those too.
        // The pointer refers to the keeper's own vector, so a later store to this key may
        // invalidate it.
        auto it = m_map.find(Key{h, r});
        if (it == m_map.end()) return nullptr;
        for (const auto& e : it->second)
            if (e.kind == Entry::Kind::Full && e.proposal->message.validator_address == address) return &e;
        return nullptr;
    }

    /// The first Full entry of exactly (h, r) whose proposal carries `id`.
    [[nodiscard]] const Entry* full_proposal_for(const Height& h, Round r, const typename C::ValueId& id) const {
        // Only the exact round counts, even if the same id is Full in another one;
        // full_proposals_with_id searches the whole height.
        auto it = m_map.find(Key{h, r});
        if (it == m_map.end()) return nullptr;
        for (const auto& e : it->second)
            if (e.kind == Entry::Kind::Full && e.proposal_value_id() == id) return &e;
        return nullptr;
    }

    /// Copies of the proposals of every Full entry of the height carrying
    /// `id`, rounds ascending.
    [[nodiscard]] std::vector<ct::SignedProposal<C>> full_proposals_with_id(const Height& h,
                                                                          const typename C::ValueId& id) const {
        // Being copies, the results stay usable after later stores or a clear.
        std::vector<ct::SignedProposal<C>> out;
        for (auto it = m_map.lower_bound(Key{h, Round::nil()}); it != m_map.end() && it->first.first == h; ++it)
            for (const auto& e : it->second)
                if (e.kind == Entry::Kind::Full && e.proposal_value_id() == id) out.push_back(*e.proposal);
        return out;
    }

    /// The first proposal of (h, r) signed by `address`, whatever its value's state.
    [[nodiscard]] const ct::SignedProposal<C>* proposal_by(const Height& h, Round r, const typename C::Address& address) const {
        // Tests the optional and not the kind, so proposals with and without their value both
        // qualify. If the address has two proposals in this round, the one stored first is
        // returned.
        auto it = m_map.find(Key{h, r});
        if (it == m_map.end()) return nullptr;
        for (const auto& e : it->second)
            if (e.proposal && e.proposal->message.validator_address == address) return &*e.proposal;
        return nullptr;
    }

    void clear() { m_map.clear(); }
    [[nodiscard]] const Map& entries() const noexcept { return m_map; }
    [[nodiscard]] bool empty() const noexcept { return m_map.empty(); }

private:
    static void check_not_empty(const Entry& e) {
        // Guards the rule that Empty exists only in the middle of a swap inside a store method.
        // Meeting one in a scan means a swap was not completed.
        TESSARIL_CHECK_MSG(e.kind != Entry::Kind::Empty, "Empty entry found in full proposal keeper");
    }
    Map m_map;
};

template <ct::Context C>
class State {
public:
    using Height = typename C::Height;
    using ValidatorSet = typename C::ValidatorSet;
    using Driver = qor_rarodadezuva_core_driver::Driver<C>;
    using InputQueue = util::BoundedQueue<Height, Input<C>>;

    /// The state of a node that starts at `height`: round nil, nothing
    /// buffered, no target time. `queue_byte_budget` bounds the value bytes
    /// of the buffered inputs (none: counts only).
    State(C ctx, Height height, ValidatorSet validator_set, Params<C> p, std::size_t queue_capacity,
          std::size_t queue_capacity_per_height, Clock clk = system_clock(),
          std::optional<std::size_t> queue_byte_budget = DEFAULT_QUEUE_BYTE_BUDGET)
        : ctx(ctx),
          params(std::move(p)),
          driver(ctx, height, std::move(validator_set), params.address, params.threshold_params),
          input_queue(queue_capacity, queue_capacity_per_height, make_budget(queue_byte_budget)),
          clock(std::move(clk)) {}

    // --- reads --------------------------------------------------------
    [[nodiscard]] const Height& height() const noexcept { return driver.height(); }
    [[nodiscard]] Round round() const noexcept { return driver.round(); }
    [[nodiscard]] Step step() const noexcept { return driver.step(); }
    [[nodiscard]] const ValidatorSet& validator_set() const noexcept { return driver.validator_set(); }
    [[nodiscard]] const typename C::Address& address() const noexcept { return params.address; }

    /// `enabled` is 1 and this node is in the driver's validator set.
    [[nodiscard]] bool is_active_validator() const {
        // Asked of the driver's current set on each call, so the answer can change when
        // reset_for_height installs another set.
        return params.enabled == 1 && driver.validator_set().get_by_address(params.address) != nullptr;
    }

    // --- operations ---------------------------------------------------

    /// Stores a value of the current height; the validity now recorded for its id.
    ct::Validity store_value(const ProposedValue<C>& pv) {
        namespace log = tessaril::log;
        // The keeper files values under whatever height it is given, so this check is what ties
        // stored values to the running height.
        TESSARIL_CHECK_MSG(pv.height == height(), "store_value: value of another height");
        const auto id = pv.value.id();
        // Must run before the store, after which the id would be found. It warns about the first
        // invalid report of an id; later reports that differ from the record are logged by
        // handle_validity_change.
        if (!full_proposal_keeper.get_value_by_id(pv.height, id) && pv.validity == ct::Validity::Invalid)
            TESSARIL_WARN(FULL_PROPOSAL_TARGET, "Application sent an invalid proposed value", log::kv("height", pv.height),
                          log::kv("round", pv.round), log::kv("value.id", id));
        full_proposal_keeper.store_value(pv.height, pv.round, pv.value, pv.validity);
        // Read back from the keeper because the record may differ from pv.validity: a value stored
        // as Valid and reported again as Invalid for the same round yields Valid here.
        return full_proposal_keeper.get_value_by_id(pv.height, id).validity;
    }

    void store_proposal(const ct::SignedProposal<C>& sp) { full_proposal_keeper.store_proposal(sp); }

    void buffer_input(const Height& h, Input<C> in, const Metrics& metrics) {
        input_queue.push(h, std::move(in));
        // Both gauges are set from the queue's own counts after the push and not incremented, so
        // they match the queue whatever the push did with the input.
        metrics->queue_heights.set(static_cast<std::int64_t>(input_queue.len()));
        metrics->queue_size.set(static_cast<std::int64_t>(input_queue.size()));
    }

    void set_last_vote(ct::SignedVote<C> v) {
        // There is one slot per vote type, and a newer vote replaces the older one whatever its
        // round.
        if (v.message.typ == ct::VoteType::Precommit)
            last_signed_precommit = std::move(v);
        else
            last_signed_prevote = std::move(v);
    }

    [[nodiscard]] const ct::PolkaCertificate<C>* polka_certificate(Round r, const typename C::ValueId& id) const {
        // A nil round never matches, because the certificate's round must be defined. Null means
        // that no certificate fits the round, the id and the current height together.
        for (const auto& c : driver.polka_certificates())
            if (c.value_id == id && c.round.is_defined() && c.round == r && c.height == height()) return &c;
        return nullptr;
    }

    // Rebuilds the precommits for one value from the votes the driver has recorded in the round.
    // Prevotes, nil precommits and precommits for other values are left out, and a round without a
    // record gives an empty list.
    [[nodiscard]] std::vector<ct::SignedVote<C>> restore_precommits(const Height& h, Round r,
                                                                  const typename C::Value& value) const {
        TESSARIL_CHECK_MSG(h == height(), "restore_precommits: height is not the current height");
        std::vector<ct::SignedVote<C>> out;
        const auto* rec = driver.vote_keeper().per_round(r);
        if (rec == nullptr) return out;
        // Votes carry either nil or an id, so the wanted id is wrapped in the same type; a nil
        // precommit then compares unequal.
        const auto want = ct::NilOrVal<typename C::ValueId>::val(value.id());
        for (const auto& v : rec->received_votes)
            if (v.message.typ == ct::VoteType::Precommit && v.message.value == want) out.push_back(v);
        return out;
    }

    [[nodiscard]] const full_proposal::Entry<C>* full_proposal_at_round_and_proposer(const Height& h, Round r,
                                                                                   const typename C::Address& a) const {
        return full_proposal_keeper.full_proposal_at_round_and_proposer(h, r, a);
    }

    /// The vote statistics of the current round, for the engine's timeout log.
    void print_state() const {
        // A round without a vote record has nothing to report, so no line is logged at all.
        const auto* rec = driver.vote_keeper().per_round(round());
        if (rec == nullptr) return;
        const auto& set = driver.validator_set();
        const std::uint64_t total = set.total_voting_power();
        const auto nil = ct::NilOrVal<typename C::ValueId>::nil();
        TESSARIL_INFO(STATE_TARGET, "Number of validators having voted: {} / {}", rec->validator_weights.size(),
                      set.count());
        TESSARIL_INFO(STATE_TARGET, "Total voting power of validators: {}", total);
        TESSARIL_INFO(STATE_TARGET, "Voting power required: {}", params.threshold_params.quorum.min_expected(total));
        TESSARIL_INFO(STATE_TARGET, "Total voting power of validators having voted: {}", rec->weights_sum());
        TESSARIL_INFO(STATE_TARGET, "Total voting power of validators having prevoted nil: {}",
                      rec->prevotes.values_weights.get(nil));
        TESSARIL_INFO(STATE_TARGET, "Total voting power of validators having precommited nil: {}",
                      rec->precommits.values_weights.get(nil));
        TESSARIL_INFO(STATE_TARGET, "Total weight of prevotes: {}", rec->prevotes.values_weights.sum());
        TESSARIL_INFO(STATE_TARGET, "Total weight of precommits: {}", rec->precommits.values_weights.sum());
    }

    /// Moves to a new height: the driver, the keeper, the last votes and
    /// the timing; the input queue stays.
    void reset_for_height(const Height& h, ValidatorSet set, std::optional<ct::Duration> target) {
        // height() and round() read the driver, so this call is what makes the new height visible
        // to the rest of State.
        driver.move_to_height(h, std::move(set));
        // Lookups filter by height alone. Without this, a reset to the same height would find the
        // entries of the earlier run.
        full_proposal_keeper.clear();
        last_signed_prevote.reset();
        last_signed_precommit.reset();
        in_finalization_period = false;
        target_time = target;
        // Marks the start of the height with the injected clock, so it must be compared with
        // readings of that same clock.
        height_start_time = clock();
    }

    C ctx;
    // Must stay declared before driver. Members are initialised in declaration order, and the
    // driver's initialiser reads the address and thresholds from this member, the constructor's
    // argument having been moved from by then.
    Params<C> params;
    Driver driver;
    InputQueue input_queue;
    FullProposalKeeper<C> full_proposal_keeper;
    std::optional<ct::SignedVote<C>> last_signed_prevote;
    std::optional<ct::SignedVote<C>> last_signed_precommit;
    std::optional<ct::Duration> target_time;
    // Empty after construction; the first reset_for_height sets it, so handle the unset case
    // before that.
    std::optional<std::chrono::nanoseconds> height_start_time;
    bool in_finalization_period = false;
    // Must hold a callable: an empty std::function makes reset_for_height throw
    // std::bad_function_call.
    Clock clock;

private:
    static std::optional<util::ByteBudget<Input<C>>> make_budget(std::optional<std::size_t> bytes) {
        // Without a limit the queue gets no budget at all and is bounded by its two counts.
        if (!bytes) return std::nullopt;
        // Pairs the limit with a function that gives the cost of one input. Only the value's bytes
        // count, not signatures or other fields. With the default of 134,217,728 bytes, 128
        // buffered values of 1,048,576 bytes each add up to the whole budget.
        return util::ByteBudget<Input<C>>{*bytes, [](const Input<C>& in) -> std::size_t {
                                              // The numbers given to std::get are positions in the
                                              // input's variant and must match the kind of their
                                              // case. Reordering the alternatives means changing
                                              // them here too, as std::get throws
                                              // std::bad_variant_access for an inactive one.
                                              switch (in.kind()) {
                                              case Input<C>::Kind::Proposal:
                                                  return std::get<2>(in.value).message.value.size_bytes();
                                              case Input<C>::Kind::ProposedValue:
                                                  return std::get<7>(in.value).value.value.size_bytes();
                                              case Input<C>::Kind::Propose:
                                                  return std::get<5>(in.value).value.size_bytes();
                                              // Other inputs cost nothing against the byte budget,
                                              // so for them just the count limits apply.
                                              default: return 0;
                                              }
                                          }};
    }
};

}  // namespace qor_rarodadezuva_core_consensus
