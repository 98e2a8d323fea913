/*
 * Stores the proposals of each round with their verdicts and records a pair of conflicting
 * proposals when a round receives more than one. store_proposal() is the way in: it drops repeats,
 * updates a changed verdict or appends a new entry, and an append after the first also feeds the
 * evidence map. Lookups return pointers into the stored data, null when nothing matches. Evidence
 * can be taken out separately, while clear() drops both.
 */
#pragma once
// The proposals of the driver's height, round by round, with the validity
// verdict that came with each, and proof of proposal equivocation.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessaril/check.hpp"
#include "tessaril/core_types/context.hpp"
#include "tessaril/log.hpp"

namespace qor_rarodadezuva_core_driver::proposal_keeper {

namespace ct = qor_rarodadezuva_core_types;
using ct::debug_string;
using ct::Round;

inline constexpr const char* TARGET = "qor_rarodadezuva_core_driver::proposal_keeper";

template <ct::Context C>
struct PerRound {
    /// (signed proposal, validity) in arrival order; all from one validator.
    std::vector<std::pair<ct::SignedProposal<C>, ct::Validity>> proposals;
    friend bool operator==(const PerRound&, const PerRound&) = default;
};

// Groups conflicting pairs by the validator that signed them. A list is created only together with
// its first pair, so empty() is true exactly when no evidence is held.
template <ct::Context C>
class EvidenceMap {
public:
    using Pair = std::pair<ct::SignedProposal<C>, ct::SignedProposal<C>>;
    // Files the pair under the address of the conflicting proposal, so both must come from the
    // same validator. The order within a pair does not count: after (A, B), adding (B, A) changes
    // nothing.
    void add(const ct::SignedProposal<C>& existing, const ct::SignedProposal<C>& conflicting) {
        auto& list = m_map[conflicting.message.validator_address];
        for (const auto& [a, b] : list)
            if ((a == existing && b == conflicting) || (a == conflicting && b == existing)) return;
        list.emplace_back(existing, conflicting);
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

template <ct::Context C>
class ProposalKeeper {
public:
    using Entry = std::pair<ct::SignedProposal<C>, ct::Validity>;

    /// Stores a proposal of the driver's height from its round's proposer
    /// (the driver and the core check both first).
    void store_proposal(const ct::SignedProposal<C>& sp, ct::Validity validity) {
        const auto& p = sp.message;
        auto& rec = m_per_round[p.round];
        for (const auto& e : rec.proposals)
            if (e.first == sp && e.second == validity) return;
        if (!rec.proposals.empty()) {
            const auto& first = rec.proposals.front().first.message.validator_address;
            // Evidence accuses a single validator, so two proposers in one round would make the
            // pairs meaningless; the check stops that before anything is stored.
            TESSARIL_CHECK_MSG(first == p.validator_address,
                               fmt::format("BUG: Received proposals from different validators in the same round.\n"
                                           "Existing: {}, New: {}",
                                           first, p.validator_address));
        }
        for (auto& e : rec.proposals) {
            if (!(e.first == sp)) continue;
            namespace log = tessaril::log;
            const auto id = p.value.id();
            // Equal verdicts have already returned above, so the verdict differs here. Valid wins
            // in both directions: Invalid is raised to Valid, while a later Invalid is logged and
            // the stored Valid stays.
            if (e.second == ct::Validity::Invalid) {
                TESSARIL_WARN(TARGET, "Application changed its mind on proposal's validity: Invalid --> Valid",
                              log::kv("height", p.height), log::kv("round", p.round), log::kv("value_id", id));
                e.second = ct::Validity::Valid;
            } else {
                TESSARIL_ERROR(TARGET,
                               "Application changed its mind on proposal's validity: Valid --> Invalid; this should "
                               "not happen",
                               log::kv("height", p.height), log::kv("round", p.round), log::kv("value_id", id));
            }
            return;
        }
        rec.proposals.emplace_back(sp, validity);
        // Each further proposal is paired with the first of the round: A, B and C give (A, B) and
        // (A, C), but not (B, C).
        if (rec.proposals.size() > 1) {
            const auto& first = rec.proposals.front().first;
            TESSARIL_WARN(TARGET, "Received equivocating proposal {}, existing {}", debug_string(sp), debug_string(first));
            m_evidence.add(first, sp);
        }
    }

    /// The first entry of `round` whose proposal carries `value_id`, or null.
    [[nodiscard]] const Entry* get(Round round, const typename C::ValueId& value_id) const {
        auto it = m_per_round.find(round);
        if (it == m_per_round.end()) return nullptr;
        for (const auto& e : it->second.proposals)
            if (e.first.message.value.id() == value_id) return &e;
        return nullptr;
    }
    [[nodiscard]] const PerRound<C>* per_round(Round round) const {
        auto it = m_per_round.find(round);
        return it == m_per_round.end() ? nullptr : &it->second;
    }
    [[nodiscard]] const std::map<Round, PerRound<C>>& all_rounds() const noexcept { return m_per_round; }
    [[nodiscard]] const EvidenceMap<C>& evidence() const noexcept { return m_evidence; }
    /// Hands the evidence over and leaves an empty map.
    [[nodiscard]] EvidenceMap<C> take_evidence() { return std::exchange(m_evidence, EvidenceMap<C>{}); }
    // Also discards evidence not yet taken, so call take_evidence() first if it is still wanted.
    void clear() {
        m_per_round.clear();
        m_evidence = EvidenceMap<C>{};
    }
    friend bool operator==(const ProposalKeeper&, const ProposalKeeper&) = default;

private:
    std::map<Round, PerRound<C>> m_per_round;
    EvidenceMap<C> m_evidence;
};

}  // namespace qor_rarodadezuva_core_driver::proposal_keeper
