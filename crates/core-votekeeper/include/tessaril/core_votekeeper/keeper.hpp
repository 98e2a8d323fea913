#pragma once
// The vote keeper: the prevotes and precommits of one height, counted round
// by round. apply_vote reports a threshold the first time a vote makes it
// true (a polka, a precommit quorum, or enough power seen in a higher round
// to skip there), at most once per output and round; equivocations are
// logged and kept as evidence for the rest of the height. It checks neither
// a vote's height nor its signature.
//
// A round record is created by the first vote of its round, before the
// voter is looked up, and records above the caller's round are kept until
// the owner prunes them. So a record's vote list grows with the votes it
// holds and reserves nothing in advance: reserving one slot per member made
// one member's signed votes for far-future rounds cost every node n slots
// each.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessaril/core_types/context.hpp"
#include "tessaril/core_types/threshold.hpp"
#include "tessaril/log.hpp"

namespace qor_rarodadezuva_core_votekeeper {

namespace ct = qor_rarodadezuva_core_types;
using ct::Round;
using ct::debug_string;

inline constexpr const char* KEEPER_TARGET = "qor_rarodadezuva_core_votekeeper::keeper";

// --- value_weights ------------------------------------------------------

/// Summed weight per voted value, Nil first.
template <ct::Context C>
class ValuesWeights {
public:
    using Key = ct::NilOrVal<typename C::ValueId>;
    /// The weight recorded for `value`; 0 when absent.
    [[nodiscard]] std::uint64_t get(const Key& value) const {
        auto it = m_weights.find(value);
        return it == m_weights.end() ? 0 : it->second;
    }
    void add(const Key& value, std::uint64_t weight) {
        auto& w = m_weights.try_emplace(value, 0).first->second;
        w = ct::add_voting_power(w, weight);
    }
    /// All entries, Nil included, added in map order.
    [[nodiscard]] std::uint64_t sum() const {
        std::uint64_t s = 0;
        for (const auto& [_, w] : m_weights) s = ct::add_voting_power(s, w);
        return s;
    }
    [[nodiscard]] const std::map<Key, std::uint64_t>& entries() const noexcept { return m_weights; }
    friend bool operator==(const ValuesWeights&, const ValuesWeights&) = default;

private:
    std::map<Key, std::uint64_t> m_weights;
};

// --- count --------------------------------------------------------------

/// The tally of one vote type in one round.
template <ct::Context C>
struct VoteCount {
    ValuesWeights<C> values_weights;
    std::set<typename C::Address> voters;

    /// Adds `weight` to `value` unless `address` is already counted.
    void add(const typename C::Address& address, const typename ValuesWeights<C>::Key& value, std::uint64_t weight) {
        if (voters.insert(address).second) values_weights.add(value, weight);
    }
    friend bool operator==(const VoteCount&, const VoteCount&) = default;
};

// --- outputs and thresholds ---------------------------------------------

/// What apply_vote reports; ordered by variant, then payload.
template <ct::Context C>
struct Output {
    enum class Kind : std::uint8_t { PolkaAny, PolkaNil, PolkaValue, PrecommitAny, PrecommitValue, SkipRound };
    Kind kind = Kind::PolkaAny;
    typename C::ValueId value_id{};  ///< PolkaValue, PrecommitValue
    Round round;                     ///< SkipRound

    [[nodiscard]] static Output of(Kind k) {
        Output o;
        o.kind = k;
        return o;
    }
    [[nodiscard]] static Output polka_value(typename C::ValueId id) {
        Output o = of(Kind::PolkaValue);
        o.value_id = id;
        return o;
    }
    [[nodiscard]] static Output precommit_value(typename C::ValueId id) {
        Output o = of(Kind::PrecommitValue);
        o.value_id = id;
        return o;
    }
    [[nodiscard]] static Output skip_round(Round r) {
        Output o = of(Kind::SkipRound);
        o.round = r;
        return o;
    }

    friend bool operator==(const Output& a, const Output& b) { return (a <=> b) == 0; }
    friend std::weak_ordering operator<=>(const Output& a, const Output& b) {
        if (a.kind != b.kind) return a.kind <=> b.kind;
        if (a.kind == Kind::PolkaValue || a.kind == Kind::PrecommitValue) return std::compare_weak_order_fallback(a.value_id, b.value_id);
        if (a.kind == Kind::SkipRound) return a.round <=> b.round;
        return std::weak_ordering::equivalent;
    }
};

template <ct::Context C>
[[nodiscard]] std::string debug_string(const Output<C>& o) {
    using K = typename Output<C>::Kind;
    switch (o.kind) {
    case K::PolkaAny: return "PolkaAny";
    case K::PolkaNil: return "PolkaNil";
    case K::PolkaValue: return ct::debug_tuple("PolkaValue", debug_string(o.value_id));
    case K::PrecommitAny: return "PrecommitAny";
    case K::PrecommitValue: return ct::debug_tuple("PrecommitValue", debug_string(o.value_id));
    case K::SkipRound: return ct::debug_tuple("SkipRound", debug_string(o.round));
    }
    return {};
}

/// A threshold to test.
template <ct::Context C>
struct Threshold {
    enum class Kind : std::uint8_t { Unreached, Any, Nil, Value };
    Kind kind = Kind::Unreached;
    typename C::ValueId value_id{};  ///< Value

    [[nodiscard]] static Threshold unreached() { return {Kind::Unreached, {}}; }
    [[nodiscard]] static Threshold any() { return {Kind::Any, {}}; }
    [[nodiscard]] static Threshold nil() { return {Kind::Nil, {}}; }
    [[nodiscard]] static Threshold value(typename C::ValueId id) { return {Kind::Value, id}; }
    friend bool operator==(const Threshold&, const Threshold&) = default;
};

// --- the round record ---------------------------------------------------

template <ct::Context C>
struct PerRound {
    /// Each validator's first prevote and first precommit of the round, in
    /// the order counted; never a duplicate or a conflicting vote.
    std::vector<ct::SignedVote<C>> received_votes;
    VoteCount<C> prevotes;
    VoteCount<C> precommits;
    /// Every validator counted in this round, with the power it had then.
    std::map<typename C::Address, std::uint64_t> validator_weights;
    std::set<Output<C>> emitted_outputs;

    /// The first precommit of `address` in received_votes, or null.
    [[nodiscard]] const ct::SignedVote<C>* precommit_of(const typename C::Address& address) const {
        for (const auto& v : received_votes)
            if (v.message.typ == ct::VoteType::Precommit && v.message.validator_address == address) return &v;
        return nullptr;
    }
    /// The received votes in arrival order, each validator's first only (of
    /// either type), as copies.
    [[nodiscard]] std::vector<ct::SignedVote<C>> distinct_voters() const {
        std::vector<ct::SignedVote<C>> out;
        std::set<typename C::Address> seen;
        for (const auto& v : received_votes)
            if (seen.insert(v.message.validator_address).second) out.push_back(v);
        return out;
    }
    /// The sum of validator_weights.
    [[nodiscard]] std::uint64_t weights_sum() const {
        std::uint64_t s = 0;
        for (const auto& [_, w] : validator_weights) s = ct::add_voting_power(s, w);
        return s;
    }
    [[nodiscard]] const VoteCount<C>& count_of(ct::VoteType t) const noexcept {
        return t == ct::VoteType::Prevote ? prevotes : precommits;
    }

    friend bool operator==(const PerRound&, const PerRound&) = default;
};

// --- evidence -----------------------------------------------------------

/// Equivocations of this height, per validator, in the order found.
template <ct::Context C>
class EvidenceMap {
public:
    using Pair = std::pair<ct::SignedVote<C>, ct::SignedVote<C>>;
    /// Records (existing, conflicting) under the voter unless the same pair,
    /// in either order, is already there.
    void add(ct::SignedVote<C> existing, ct::SignedVote<C> conflicting) {
        auto& list = m_map[conflicting.message.validator_address];
        for (const auto& [a, b] : list)
            if ((a == existing && b == conflicting) || (a == conflicting && b == existing)) return;
        list.emplace_back(std::move(existing), std::move(conflicting));
    }
    [[nodiscard]] bool empty() const noexcept { return m_map.empty(); }
    [[nodiscard]] const std::map<typename C::Address, std::vector<Pair>>& entries() const noexcept { return m_map; }
    [[nodiscard]] const std::vector<Pair>* get(const typename C::Address& a) const {
        auto it = m_map.find(a);
        return it == m_map.end() ? nullptr : &it->second;
    }
    friend bool operator==(const EvidenceMap&, const EvidenceMap&) = default;

private:
    std::map<typename C::Address, std::vector<Pair>> m_map;
};

// --- keeper -------------------------------------------------------------

template <ct::Context C>
class VoteKeeper {
public:
    using ValidatorSet = typename C::ValidatorSet;

    struct Options {
        /// Default false. True makes a new round record reserve one vote
        /// slot per member, as an earlier keeper did; kept only so that
        /// tests and benchmarks can compare the two. Nothing else differs.
        bool reserve_votes_per_round = false;
    };

    VoteKeeper(ValidatorSet validator_set, ct::ThresholdParams threshold_params, Options options = {})
        : m_validator_set(std::move(validator_set)), m_threshold_params(threshold_params), m_options(options) {}

    /// Counts a vote of the keeper's height; `current_round` serves only the
    /// skip rule. Returns an output the first time it becomes due in the
    /// vote's round.
    std::optional<Output<C>> apply_vote(ct::SignedVote<C> vote, Round current_round) {
        using K = typename Threshold<C>::Kind;
        const std::uint64_t total = m_validator_set.total_voting_power();
        const Round round = vote.message.round;
        auto [it, created] = m_per_round.try_emplace(round);
        PerRound<C>& rec = it->second;
        if (created && m_options.reserve_votes_per_round) rec.received_votes.reserve(m_validator_set.count());

        const auto* validator = find_validator(vote.message.validator_address);
        if (validator == nullptr) return std::nullopt;
        const std::uint64_t weight = validator->voting_power;

        const ct::VoteType typ = vote.message.typ;
        const auto value = vote.message.value;
        const auto address = vote.message.validator_address;
        VoteCount<C>& count = typ == ct::VoteType::Prevote ? rec.prevotes : rec.precommits;

        // `voters` holds exactly the addresses with a vote of this type in
        // received_votes, so the scan is needed only when it names the voter.
        if (!count.voters.insert(address).second) {
            const ct::SignedVote<C>* existing = nullptr;
            for (const auto& v : rec.received_votes) {
                if (v.message.typ == typ && v.message.validator_address == address) {
                    existing = &v;
                    break;
                }
            }
            TESSARIL_CHECK(existing != nullptr);
            if (!(existing->message.value == value)) {
                TESSARIL_WARN(KEEPER_TARGET, "Received equivocating vote {}, existing {}", debug_string(vote),
                              debug_string(*existing));
                m_evidence.add(*existing, std::move(vote));
                return std::nullopt;
            }
            // A duplicate: not counted again, but thresholds are evaluated anew.
        } else {
            count.values_weights.add(value, weight);  // the voter was just inserted above
            rec.validator_weights.try_emplace(address, weight);
            rec.received_votes.push_back(std::move(vote));
        }

        Threshold<C> threshold = Threshold<C>::unreached();
        const ct::ThresholdParam& quorum = m_threshold_params.quorum;
        if (quorum.is_met(count.values_weights.get(value), total)) {
            threshold = value.is_val() ? Threshold<C>::value(value.value()) : Threshold<C>::nil();
        } else if (quorum.is_met(count.values_weights.sum(), total)) {
            threshold = Threshold<C>::any();
        }

        std::optional<Output<C>> candidate;
        const bool skip_applies = round.is_defined() && round > current_round;
        if (skip_applies && m_threshold_params.honest.is_met(rec.weights_sum(), total)) {
            if (typ == ct::VoteType::Precommit && threshold.kind == K::Value)
                candidate = Output<C>::precommit_value(threshold.value_id);
            else
                candidate = Output<C>::skip_round(round);
        } else {
            using O = Output<C>;
            const bool prevote = typ == ct::VoteType::Prevote;
            switch (threshold.kind) {
            case K::Unreached: break;
            case K::Any: candidate = O::of(prevote ? O::Kind::PolkaAny : O::Kind::PrecommitAny); break;
            case K::Nil: candidate = O::of(prevote ? O::Kind::PolkaNil : O::Kind::PrecommitAny); break;
            case K::Value:
                candidate = prevote ? O::polka_value(threshold.value_id) : O::precommit_value(threshold.value_id);
                break;
            }
        }
        if (!candidate) return std::nullopt;
        if (!rec.emitted_outputs.insert(*candidate).second) return std::nullopt;
        return candidate;
    }

    /// Whether the votes of `type` in `round` meet the quorum for `threshold`.
    [[nodiscard]] bool is_threshold_met(Round round, ct::VoteType type, const Threshold<C>& threshold) const {
        using K = typename Threshold<C>::Kind;
        auto it = m_per_round.find(round);
        if (it == m_per_round.end()) return false;
        const auto& count = it->second.count_of(type);
        std::uint64_t w = 0;
        switch (threshold.kind) {
        case K::Unreached: return false;
        case K::Any: w = count.values_weights.sum(); break;
        case K::Nil: w = count.values_weights.get(ct::NilOrVal<typename C::ValueId>::nil()); break;
        case K::Value: w = count.values_weights.get(ct::NilOrVal<typename C::ValueId>::val(threshold.value_id)); break;
        }
        return m_threshold_params.quorum.is_met(w, m_validator_set.total_voting_power());
    }

    /// The record of `round`, or null when no vote of it arrived (or it was pruned).
    [[nodiscard]] const PerRound<C>* per_round(Round round) const {
        auto it = m_per_round.find(round);
        return it == m_per_round.end() ? nullptr : &it->second;
    }
    [[nodiscard]] const std::map<Round, PerRound<C>>& all_rounds() const noexcept { return m_per_round; }

    /// Drops every record of a round below `min_round`; Nil keeps all.
    void prune_below(Round min_round) { m_per_round.erase(m_per_round.begin(), m_per_round.lower_bound(min_round)); }

    [[nodiscard]] const EvidenceMap<C>& evidence() const noexcept { return m_evidence; }
    /// Hands the evidence over and leaves an empty map.
    [[nodiscard]] EvidenceMap<C> take_evidence() { return std::exchange(m_evidence, EvidenceMap<C>{}); }

    [[nodiscard]] const ValidatorSet& validator_set() const noexcept { return m_validator_set; }
    [[nodiscard]] const ct::ThresholdParams& threshold_params() const noexcept { return m_threshold_params; }

    friend bool operator==(const VoteKeeper& a, const VoteKeeper& b) {
        return a.m_per_round == b.m_per_round && a.m_evidence == b.m_evidence;
    }

private:
    // The set's get_by_address through a sorted index of positions built on
    // first use (positions, not pointers, so a copied keeper stays sound):
    // the same answer (the first member with the address in list order)
    // in log n comparisons instead of a pass over the set per vote.
    const typename C::Validator* find_validator(const typename C::Address& address) {
        const ValidatorSet& set = m_validator_set;
        auto address_at = [&set](std::size_t i) -> const typename C::Address& { return set.get_by_index(i)->address; };
        if (!m_index_built) {
            m_index.clear();
            m_index.reserve(set.count());
            for (std::size_t i = 0; i < set.count(); ++i)
                if (set.get_by_index(i) != nullptr) m_index.push_back(i);
            std::stable_sort(m_index.begin(), m_index.end(),
                             [&](std::size_t a, std::size_t b) { return address_at(a) < address_at(b); });
            m_index_built = true;
        }
        auto it = std::lower_bound(m_index.begin(), m_index.end(), address,
                                   [&](std::size_t i, const typename C::Address& a) { return address_at(i) < a; });
        if (it == m_index.end() || !(address_at(*it) == address)) return nullptr;
        return set.get_by_index(*it);
    }

    ValidatorSet m_validator_set;
    ct::ThresholdParams m_threshold_params;
    Options m_options;
    std::vector<std::size_t> m_index;  ///< positions in the set, by address (stable: first match first)
    bool m_index_built = false;
    std::map<Round, PerRound<C>> m_per_round;
    EvidenceMap<C> m_evidence;
};

}  // namespace qor_rarodadezuva_core_votekeeper
