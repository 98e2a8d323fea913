#pragma once
// What this node has signed at the height it works on, and whether its
// write-ahead log can still be trusted to hold it.
//
// The log replays in file order and does not hold everything the core
// derived from (round certificates are not logged), so a replay, or a
// restart of the same height, can walk the core down a path where it would
// sign something that conflicts with an earlier own vote or proposal. The
// record keeps every own signed vote and proposal (and own proposed value)
// of the height, read back or signed; it is fed to the core first on a
// replay and checked before every signature. It is cleared only when
// another height starts.
//
// Durability: an own signed message may leave the node only once the log
// holds it durably. Any failed append or flush makes the height not
// durable until the log is moved to a new height; meanwhile own signed
// messages are withheld.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tessaril/core_consensus/types.hpp"

namespace qor_rarodadezuva_engine::consensus {

namespace ct = qor_rarodadezuva_core_types;
namespace cc = qor_rarodadezuva_core_consensus;

/// "Refusing to sign a message conflicting with one signed at height {} round {}".
template <class H>
[[nodiscard]] std::string refusal_text(const H& height, ct::Round round) {
    return fmt::format("Refusing to sign a message conflicting with one signed at height {} round {}", height, round);
}

/// "Withholding own signed message: write-ahead log not durable at height {}".
template <class H>
[[nodiscard]] std::string withholding_text(const H& height) {
    return fmt::format("Withholding own signed message: write-ahead log not durable at height {}", height);
}

template <ct::Context C>
class OwnRecord {
public:
    using Height = typename C::Height;

    /// Moves the record to `height`; the same height keeps what it holds.
    void start_height(const Height& height) {
        if (m_height && *m_height == height) return;
        m_height = height;
        m_votes.clear();
        m_proposals.clear();
        m_values.clear();
        m_logged.clear();
        m_log.clear();
    }

    /// Everything the log holds for the height, in file order (appended, or
    /// read back by a replay): a restart of the height replays it, since the
    /// log actor hands nothing back for the height it already holds, and
    /// the own messages alone would leave the core without the lock the
    /// others' votes gave it.
    void logged(const cc::WalEntry<C>& e) {
        if (m_height) m_log.push_back(e);
    }
    [[nodiscard]] std::vector<cc::WalEntry<C>> take_log() { return std::exchange(m_log, {}); }
    void clear_log() noexcept { m_log.clear(); }

    /// The log holds `m` (appended, or read back from it).
    void mark_logged(const cc::SignedConsensusMsg<C>& m) {
        if (!is_logged(m)) m_logged.push_back(m);
    }
    [[nodiscard]] bool is_logged(const cc::SignedConsensusMsg<C>& m) const {
        return std::find(m_logged.begin(), m_logged.end(), m) != m_logged.end();
    }

    [[nodiscard]] const std::optional<Height>& height() const noexcept { return m_height; }
    [[nodiscard]] bool empty() const noexcept { return m_votes.empty() && m_proposals.empty() && m_values.empty(); }

    /// The own vote this one would conflict with: same height, round and
    /// type, another value (nil counts as a value).
    [[nodiscard]] const ct::SignedVote<C>* conflict(const typename C::Vote& v) const {
        if (!m_height || v.height != *m_height) return nullptr;
        for (const auto& s : m_votes)
            if (s.message.round == v.round && s.message.typ == v.typ && !(s.message.value == v.value)) return &s;
        return nullptr;
    }
    /// The own proposal this one would conflict with: same height and round,
    /// another value or another valid round.
    [[nodiscard]] const ct::SignedProposal<C>* conflict(const typename C::Proposal& p) const {
        if (!m_height || p.height != *m_height) return nullptr;
        for (const auto& s : m_proposals)
            if (s.message.round == p.round &&
                (!(s.message.value.id() == p.value.id()) || !(s.message.pol_round == p.pol_round)))
                return &s;
        return nullptr;
    }

    /// Keeps an own message of the record's height (other heights are ignored).
    void record(const cc::SignedConsensusMsg<C>& m) {
        if (const auto* v = m.as_vote()) {
            if (!m_height || v->message.height != *m_height) return;
            if (std::find(m_votes.begin(), m_votes.end(), *v) == m_votes.end()) m_votes.push_back(*v);
        } else if (const auto* p = m.as_proposal()) {
            if (!m_height || p->message.height != *m_height) return;
            if (std::find(m_proposals.begin(), m_proposals.end(), *p) == m_proposals.end()) m_proposals.push_back(*p);
        }
    }
    void record(const cc::ProposedValue<C>& v) {
        if (!m_height || v.height != *m_height) return;
        if (std::find(m_values.begin(), m_values.end(), v) == m_values.end()) m_values.push_back(v);
    }

    /// Whether `m` is held (so the log holds it too, or it was read back).
    [[nodiscard]] bool holds(const cc::SignedConsensusMsg<C>& m) const {
        if (const auto* v = m.as_vote()) return std::find(m_votes.begin(), m_votes.end(), *v) != m_votes.end();
        const auto* p = m.as_proposal();
        return p && std::find(m_proposals.begin(), m_proposals.end(), *p) != m_proposals.end();
    }

    /// What to feed the core ahead of a replay: own proposed values, then
    /// own proposals, then own votes, each in the order they were recorded.
    [[nodiscard]] std::vector<cc::WalEntry<C>> entries() const {
        std::vector<cc::WalEntry<C>> out;
        out.reserve(m_values.size() + m_proposals.size() + m_votes.size());
        for (const auto& v : m_values) out.push_back(cc::WalEntry<C>{v});
        for (const auto& p : m_proposals) out.push_back(cc::WalEntry<C>{cc::SignedConsensusMsg<C>::proposal(p)});
        for (const auto& v : m_votes) out.push_back(cc::WalEntry<C>{cc::SignedConsensusMsg<C>::vote(v)});
        return out;
    }

    /// Whether `e` is one of entries(): a replay feeds those once only.
    [[nodiscard]] bool contains(const cc::WalEntry<C>& e) const {
        switch (e.entry.index()) {
        case 0: return holds(std::get<0>(e.entry));
        case 2: return std::find(m_values.begin(), m_values.end(), std::get<2>(e.entry)) != m_values.end();
        default: return false;
        }
    }

private:
    std::optional<Height> m_height;
    std::vector<ct::SignedVote<C>> m_votes;
    std::vector<ct::SignedProposal<C>> m_proposals;
    std::vector<cc::ProposedValue<C>> m_values;
    std::vector<cc::SignedConsensusMsg<C>> m_logged;
    std::vector<cc::WalEntry<C>> m_log;
};

/// Whether every append and flush of the current height succeeded.
template <ct::Context C>
class Durability {
public:
    using Height = typename C::Height;
    /// The log now holds `height` and nothing failed yet.
    void moved_to(const Height& height) {
        m_height = height;
        m_durable = true;
    }
    /// An append or flush failed: nothing more is trusted at this height.
    void failed() noexcept { m_durable = false; }
    [[nodiscard]] bool is_durable(const Height& height) const { return m_durable && m_height && *m_height == height; }
    [[nodiscard]] const std::optional<Height>& height() const noexcept { return m_height; }

private:
    std::optional<Height> m_height;
    bool m_durable = false;
};

}  // namespace qor_rarodadezuva_engine::consensus
