/*
 * Runs whole consensus nodes against a simulated network, clock, log and set of misbehaving
 * members, and fails on the first broken rule, such as disagreement, conflicting votes or lack of
 * progress. A time-ordered queue drives it: an event taken from the queue becomes an input for a
 * node's state, the state asks for effects, and carrying those out queues further events. Random
 * choices come from one seeded generator and time from a counter, so a run depends on its
 * configuration alone and the order of random draws is part of it. If a node is recorded, its
 * inputs and answers are afterwards fed to a fresh state, which must give the same effects and log
 * lines.
 */
#include "core_sim.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "tessaril/log.hpp"

namespace qor_rarodadezuva_core_consensus::testing {

namespace {

namespace dsim = qor_rarodadezuva_core_driver::testing;
namespace log = tessaril::log;
using Height = std::uint64_t;
using ValueId = tc::TestValueId;
using NilOrVal = ct::NilOrVal<ValueId>;

// The two top bits of a value id mark values made by misbehaving members. Ids made for honest
// proposals carry the height from bit 32 up, so they stay clear of both marks while heights are
// below 2^30.
constexpr std::uint64_t INVALID_BIT = std::uint64_t{1} << 63;
constexpr std::uint64_t BYZANTINE_BIT = std::uint64_t{1} << 62;

// SplitMix64: the state advances by a fixed step and the mixing works on a copy. An added, removed
// or reordered draw shifts the results of the later ones, so a seed then names a different run.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. For n == 0 it returns 0 without advancing the state, which also avoids a
    // division by zero.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    // True for draws below percent: 30 accepts 0 to 29, 0 accepts nothing and 100 accepts
    // everything. A draw is spent in each case.
    bool chance(std::uint32_t percent) { return below(100) < percent; }
};

// These lengths are spent on the simulated clock: perform turns them into queued events, so no
// real waiting happens.
ct::LinearTimeouts sim_timeouts() {
    ct::LinearTimeouts t;
    t.propose = ct::Duration::from_millis(300);
    t.propose_delta = ct::Duration::from_millis(100);
    t.prevote = ct::Duration::from_millis(150);
    t.prevote_delta = ct::Duration::from_millis(50);
    t.precommit = ct::Duration::from_millis(150);
    t.precommit_delta = ct::Duration::from_millis(50);
    t.rebroadcast = ct::Duration::from_millis(600);
    return t;
}

// Cuts off parts of a millisecond: 1 s and 2,999,999 ns give 1002. A length under 1 ms gives 0,
// which perform raises to 1 when it arms a timer.
std::uint64_t ms_of(const ct::Duration& d) { return d.secs * 1000 + d.nanos / 1'000'000; }

/// What the driver holds at its height, as text to compare: the round
/// state, its own last votes, the round certificate it entered by, the
/// certificates it built and every vote counted with what it emitted.
std::string driver_state(const CState& s) {
    const auto& d = s.driver;
    const auto& rs = d.round_state();
    auto rv = [](const std::optional<qor_rarodadezuva_core_state_machine::RoundValue<Ctx>>& v) {
        return v ? fmt::format("{}:v{}", v->round, v->value.value_id.value) : std::string("-");
    };
    std::string out = fmt::format("h{} r{} step{} flags{} locked={} valid={} decision={}", rs.height, rs.round,
                                  static_cast<int>(rs.step), rs.flags, rv(rs.locked), rv(rs.valid), rv(rs.decision));
    out += fmt::format(" prevote={} precommit={} cert={} commits={} polkas={} pending={}",
                       d.last_prevote() ? vote_str(*d.last_prevote()) : "-",
                       d.last_precommit() ? vote_str(*d.last_precommit()) : "-",
                       d.round_certificate() ? fmt::format("{}", d.round_certificate()->enter_round) : "-",
                       d.commit_certificates().size(), d.polka_certificates().size(), d.pending_inputs().size());
    // Votes are written in the order the keeper holds them, so a replay that counted the same
    // votes in another order would also show up as a difference.
    for (const auto& [round, per] : d.vote_keeper().all_rounds()) {
        out += fmt::format("\n  round {}: {} outputs", round, per.emitted_outputs.size());
        for (const auto& v : per.received_votes) out += "\n    " + vote_str(v.message);
    }
    return out;
}

// Turns a log entry back into the input it was written for, chosen by its position in the entry's
// variant. A proposed value returns with origin Consensus, since process would take another origin
// as an input missing from the log. An entry kind beyond the fourth would make std::get throw
// here.
CInput input_of(const WalEntry<Ctx>& w) {
    switch (w.entry.index()) {
    case 0: {
        const auto& m = std::get<0>(w.entry);
        return m.as_vote() ? CInput::vote(*m.as_vote()) : CInput::proposal(*m.as_proposal());
    }
    case 1: return CInput::timeout_elapsed(std::get<1>(w.entry));
    case 2: return CInput::proposed_value(std::get<2>(w.entry), ValueOrigin::Consensus);
    default: return CInput::polka_certificate(std::get<3>(w.entry));
    }
}

struct Event {
    // Simulated milliseconds. Events of the same time run in the order of seq, the order they were
    // queued in.
    std::uint64_t at = 0;
    std::uint64_t seq = 0;
    enum class Type : std::uint8_t { Deliver, Timer, HostValue, Start, Crash, Restart, ReleaseHold, ByzantineTick, SyncTick };
    Type type = Type::Deliver;
    std::size_t node = 0;
    // The node's life when the event was queued. Timers, host values, starts and hold releases are
    // dropped if the node has crashed since; deliveries do not look at it, so a message in flight
    // can reach the restarted node.
    std::uint64_t life = 0;
    // For timers, the arming this event belongs to. It must match the entry in the node's timers
    // when the event comes up, or the event is stale.
    std::uint64_t gen = 0;
    std::uint64_t message = 0;  ///< Deliver: the publication this copy belongs to
    std::optional<CInput> input;
    std::optional<ct::Timeout> timeout;
};
// std::priority_queue puts the greatest element on top, so the comparison is reversed to get the
// earliest. Of events (20, 7) and (20, 3), the second comes out first.
struct Later {
    bool operator()(const std::shared_ptr<Event>& a, const std::shared_ptr<Event>& b) const {
        return std::tie(a->at, a->seq) > std::tie(b->at, b->seq);
    }
};

// What the first node to finalize a height settled on. Other nodes are compared with it, and sync
// hands out its certificate and value.
struct Decided {
    tc::TestValue value;
    ct::CommitCertificate<Ctx> certificate;
};

// Fields differ in how long they last. The flushed log, the finalized height and the published
// votes and proposals outlive a crash; state, timers, held inputs and the sets of this life do
// not. A new field must be reset in the matching places: the Start, Crash and Restart cases of
// handle.
struct SimNode {
    std::size_t index = 0;
    tc::TestAddress address;
    Behaviour behaviour = Behaviour::Honest;
    std::unique_ptr<CState> state;
    Metrics metrics = Metrics::make();
    // Goes up at the crash and again at the restart. An event queued in life 0 is thus stale both
    // while the node is down (1) and after it is back (2).
    std::uint64_t life = 0;
    bool down = false;
    // Set while a restarted node waits to replay its log. Messages and host values are then kept
    // in held, and timers that fire are used up without effect.
    bool holding = false;
    // Set while logged entries are fed back, so that the appends they cause do not enter the log a
    // second time.
    bool replaying = false;
    std::vector<CInput> held;
    // From timeout kind and round to the number of the latest arming. Removing an entry cancels
    // the timer, though its event stays in the queue.
    std::map<std::pair<std::uint8_t, std::int64_t>, std::uint64_t> timers;
    // Entries of the current height; the Start of the next height empties it.
    std::vector<WalEntry<Ctx>> wal;
    // How many entries from the front are certain to survive a crash. It must not exceed
    // wal.size(), because the crash subtracts it without a sign.
    std::size_t flushed = 0;
    Height finalized = 0;          ///< the last height finalized
    std::uint64_t height_start_ms = 0;
    std::set<Height> decided_in_life;
    std::set<Height> finalized_in_life;
    /// The publications this life has received, as gossip's duplicate
    /// cache holds them: by publication, not by content, since a node that
    /// publishes the same message again (a rebroadcast vote, the polka
    /// certificate of every re-proposal) sends a new message.
    std::set<std::uint64_t> seen;
    /// The polka certificates (height, round, value) this life handled.
    std::set<std::tuple<Height, std::int64_t, std::uint64_t>> polkas_delivered;
    /// This life's votes of the current height that went to the driver, by
    /// (voter, type, round), and the voters of conflicting pairs the driver
    /// held both votes of.
    std::map<std::tuple<std::uint32_t, std::uint8_t, std::int64_t>, NilOrVal> votes_to_driver;
    std::set<std::uint32_t> expected_evidence;
    // Kept over crashes, so a node that forgets its vote, restarts and votes otherwise in the same
    // round is caught.
    std::map<std::tuple<std::uint8_t, Height, std::int64_t>, NilOrVal> published_votes;
    // From height and round to the value id and the proof-of-lock round of the proposal, also kept
    // over crashes.
    std::map<std::pair<Height, std::int64_t>, std::pair<std::uint64_t, std::int64_t>> published_proposals;
    /// Whether this life handled, at its current height, an input that
    /// reaches the driver without an entry in the log.
    bool unlogged_input = false;
    /// Whether this life logged, at its current height, a vote the driver
    /// never got: the late precommit of a decision, which a replay hands
    /// the driver like any logged vote.
    bool logged_late_precommit = false;
    /// The driver state before a crash that kept every entry of a height
    /// whose every driver input was logged; the replay must rebuild it.
    std::optional<std::pair<Height, std::string>> before_crash;
    /// The log's length at the height's first round certificate (whose
    /// votes the log then holds), and whether the log of the last crash
    /// held such votes.
    std::optional<std::size_t> certified_from;
    bool before_crash_certified = false;
};

class Sim {
public:
    // Needs a behaviour for every power, since both lists are read by the same index. A negative
    // record_node turns recording off, and then neither the record nor the log capture exists.
    explicit Sim(const CoreSimConfig& config) : m_config(config), m_rng{config.base.seed * 0x2545F4914F6CDD1DULL + 7} {
        const auto& b = config.base;
        m_set = tc::TestValidatorSet::make(b.powers.size(), b.powers);
        m_nodes.resize(b.powers.size());
        for (std::size_t i = 0; i < m_nodes.size(); ++i) {
            auto& n = m_nodes[i];
            n.index = i;
            // Addresses count from one: node 0 has address 1. The replay in run_core_simulation
            // builds the recorded node's address by the same rule and must stay in step.
            n.address = tc::TestAddress::of(static_cast<std::uint32_t>(i + 1));
            n.behaviour = b.behaviours[i];
            if (honest(i)) m_honest.push_back(i);
        }
        if (config.record_node >= 0) m_recorded.emplace();
        if (m_recorded) m_capture = std::make_shared<log::CaptureSubscriber>();
    }

    // Queues the first events, then handles them in time order until the honest nodes have
    // finalized the wanted heights, something fails or time runs out. Handling an event may queue
    // more, so the loop reads the top of the queue afresh each turn.
    CoreSimResult run() {
        const auto& b = m_config.base;
        for (std::size_t i : m_honest) {
            auto& n = m_nodes[i];
            n.state = make_state(n);
            push_at(0, Event::Type::Start, i, {});
        }
        // With no honest node there is nothing to check and the result carries no failure. Leaving
        // here also keeps the random picks below from indexing an empty list.
        if (m_honest.empty()) return finish();
        for (std::size_t i = 0; i < m_nodes.size(); ++i)
            if (!honest(i) && m_nodes[i].behaviour != Behaviour::Silent) push_at(20, Event::Type::ByzantineTick, i, {});
        push_at(200, Event::Type::SyncTick, 0, {});
        // The chosen node neither sends nor receives until the network stabilises; send enforces
        // it.
        if (m_config.cut_off) m_cut_off = m_honest[m_rng.below(m_honest.size())];
        if (m_config.crash) {
            // One to three crashes, before stabilisation or soon after it.
            const std::uint64_t crashes = 1 + m_rng.below(3);
            for (std::uint64_t k = 0; k < crashes; ++k) {
                const std::size_t victim = m_honest[m_rng.below(m_honest.size())];
                // With a stabilisation time of 1000 ms, crashes fall between 50 and 4049 ms. The
                // same node may be picked more than once. The pending count holds back note_quiet
                // until the last of these events has been handled.
                push_at(50 + m_rng.below(b.stabilisation_ms + 3000), Event::Type::Crash, victim, {});
                ++m_crashes_pending;
            }
        }
        // Sync and misbehaviour ticks queue themselves again, so a stalled run would not empty the
        // queue. This limit of simulated time is what ends it, with the position of the honest
        // nodes in the failure text.
        const std::uint64_t limit = b.stabilisation_ms + 120'000;
        while (!m_queue.empty() && !m_failure) {
            auto ev = m_queue.top();
            m_queue.pop();
            m_now = ev->at;
            if (m_now > limit) {
                std::string where;
                for (std::size_t i : m_honest) {
                    const auto& n = m_nodes[i];
                    where += fmt::format(" node {}: h{} r{} {}{}", i, n.state ? n.state->height() : 0,
                                         n.state ? n.state->round().as_i64() : -2, n.state ? std::string(handle::step_name(n.state->step())) : "down",
                                         n.holding ? " holding" : "");
                }
                fail(fmt::format("no progress by {} ms:{}", limit, where));
                break;
            }
            handle(*ev);
            // Runs after every event, so the rounds are noted at the first event after which the
            // faults are over.
            note_quiet();
            if (all_done()) break;
        }
        if (!m_failure && !all_done()) fail("the simulation ran out of events");
        return finish();
    }

private:
    const SignatureScheme& sig() const { return m_config.signatures ? *m_config.signatures : stand_in_signatures(); }
    bool honest(std::size_t i) const { return m_config.base.behaviours[i] == Behaviour::Honest; }
    bool stable() const { return m_now >= m_config.base.stabilisation_ms; }

    bool all_done() const {
        for (std::size_t i : m_honest)
            if (m_nodes[i].finalized < m_config.base.heights) return false;
        return true;
    }

    // Moves the record out of the simulation, so a second call would return an empty one. Times
    // and log lines live in other members and can still be read afterwards.
    CoreSimResult finish() {
        CoreSimResult r;
        r.failure = m_failure;
        r.inputs = m_inputs;
        r.replays_compared = m_replays_compared;
        r.replays_compared_deferred = m_replays_compared_deferred;
        r.replays_compared_certified = m_replays_compared_certified;
        r.polkas_republished_taken = m_polkas_republished_taken;
        r.end_ms = m_now;
        r.recorded = std::move(m_recorded);
        return r;
    }

    // Keeps the first reason, since later ones may just follow from it. The event being handled
    // runs to its end; the main loop then stops.
    void fail(std::string why) {
        if (!m_failure) m_failure = fmt::format("at {} ms: {}", m_now, why);
    }

    // The state starts at the height after the last finalized one, which lets a restarted node
    // resume there. Its clock reads m_now through a pointer, so it follows the simulation's time
    // and the Sim must stay at its address while states exist.
    std::unique_ptr<CState> make_state(const SimNode& n) {
        Params<Ctx> params{ct::ThresholdParams{}, n.address, ValuePayload::ProposalAndParts, 1};
        Height h = n.finalized + 1;
        const std::uint64_t* now = &m_now;
        return std::make_unique<CState>(Ctx{}, h, m_set, params, 100, 500,
                                        [now] { return std::chrono::nanoseconds(static_cast<std::int64_t>(*now) * 1'000'000); });
    }

    void push_at(std::uint64_t at, Event::Type type, std::size_t node, std::optional<CInput> input,
                 std::optional<ct::Timeout> timeout = std::nullopt, std::uint64_t gen = 0, std::uint64_t message = 0) {
        auto ev = std::make_shared<Event>();
        ev->at = at;
        ev->seq = m_seq++;
        ev->type = type;
        ev->node = node;
        // Stamps the life the node has now. Code that raises life must do so before queuing events
        // meant for the new life, as the crash does for its restart.
        ev->life = node < m_nodes.size() ? m_nodes[node].life : 0;
        ev->gen = gen;
        ev->message = message;
        ev->input = std::move(input);
        ev->timeout = timeout;
        m_queue.push(std::move(ev));
    }

    // --- network ---------------------------------------------------------

    /// One copy of publication `message` (a new one when 0) from `from` to `to`.
    void send(std::size_t from, std::size_t to, const CInput& in, std::uint64_t message = 0) {
        const auto& b = m_config.base;
        if (message == 0) message = ++m_publications;
        // Before stabilisation a message can be cut off, lost, doubled or long delayed. Afterwards
        // one copy arrives for certain, 1 to 1 + max_delay_after_ms later. Both copies of a
        // doubled message carry the same publication number, which is how the receiver knows the
        // second for a duplicate.
        if (!stable()) {
            if (m_cut_off && (from == *m_cut_off || to == *m_cut_off)) return;
            if (m_rng.chance(b.loss_percent)) return;
            const int copies = m_rng.chance(b.duplicate_percent) ? 2 : 1;
            for (int c = 0; c < copies; ++c)
                push_at(m_now + 1 + m_rng.below(b.max_delay_before_ms + 1), Event::Type::Deliver, to, in, std::nullopt, 0,
                        message);
            return;
        }
        push_at(m_now + 1 + m_rng.below(b.max_delay_after_ms + 1), Event::Type::Deliver, to, in, std::nullopt, 0, message);
    }
    /// Publishes `in` (a new publication unless `message` names the one
    /// being relayed) to every honest peer.
    void broadcast(std::size_t from, const CInput& in, std::uint64_t message = 0) {
        // The number is drawn once for all peers. If send drew it for each copy, peers relaying to
        // each other would not recognise the message and would relay it again and again.
        if (message == 0) message = ++m_publications;
        for (std::size_t to = 0; to < m_nodes.size(); ++to)
            if (to != from && honest(to)) send(from, to, in, message);
    }

    // --- driving a node ---------------------------------------------------

    void process(std::size_t i, CInput in) {
        // The way by which an input enters a node's state. It first notes what later decides
        // whether a replay can be compared, then lets drive run the input, with perform answering
        // the effects. Inputs for a node that is down are dropped without being counted.
        auto& n = m_nodes[i];
        if (n.down || !n.state) return;
        ++m_inputs;
        switch (in.kind()) {
        case CInput::Kind::StartHeight:
        case CInput::Kind::Vote:
        case CInput::Kind::Proposal:
        case CInput::Kind::PolkaCertificate:
        case CInput::Kind::RoundCertificate:  // logged as the votes it stands for
            // Remembers the log length before the first round certificate, so that entries past
            // this point include its votes. Replays are left out, as they append nothing.
            if (!n.replaying && !n.certified_from) n.certified_from = n.wal.size();
            break;
        case CInput::Kind::TimeoutElapsed: break;
        case CInput::Kind::ProposedValue:
            // A value from sync is not rebuilt from the log with its origin, so the driver after a
            // replay may differ and the comparison must be skipped.
            if (std::get<7>(in.value).origin != ValueOrigin::Consensus) n.unlogged_input = true;
            break;
        default: n.unlogged_input = true; break;
        }
        const bool rec = m_recorded && static_cast<std::int64_t>(i) == m_config.record_node;
        std::optional<log::ScopedSubscriber> guard;
        // Runs before drive because the input is moved away there. The four lists grow together,
        // so entry k of resumes, times and lives belongs to input k. The guard limits the captured
        // lines to those of the recorded node.
        if (rec) {
            guard.emplace(m_capture);
            m_recorded->inputs.push_back(in);
            m_recorded->resumes.emplace_back();
            m_recorded_times.push_back(m_now);
            m_recorded->lives.push_back(n.life);
        }
        const std::uint64_t life = n.life;
        auto result = drive(
            *n.state, n.metrics, std::move(in),
            [&](const CEffect& e) {
                if (rec) m_recorded->effects.push_back(effect_str(e));
            },
            [&](const CEffect& e) {
                CResume r = perform(i, e);
                // The last row still belongs to this input: perform queues events but does not
                // call process, so no other input can start in between.
                if (rec) m_recorded->resumes.back().push_back(r);
                return r;
            });
        if (!result) fail(fmt::format("node {} input failed: {}", i, result.error().message()));
        (void)life;
    }

    // Carries out the effects the simulation models and takes the answer for the state from
    // answer_by_rule, whatever the kind. Work for other nodes, or for later, goes through the
    // event queue, because this runs while drive is still working on the state.
    CResume perform(std::size_t i, const CEffect& e) {
        auto& n = m_nodes[i];
        switch (e.kind()) {
        // Emptying the map is enough: a Timer event that finds no entry is dropped.
        case EK::CancelAllTimeouts: n.timers.clear(); break;
        case EK::CancelTimeout: {
            const auto& t = e.get<EK::CancelTimeout>().timeout;
            n.timers.erase({static_cast<std::uint8_t>(t.kind.tag), t.round.as_i64()});
            break;
        }
        case EK::ScheduleTimeout: {
            const auto t = e.get<EK::ScheduleTimeout>().timeout;
            // Arming the same kind and round again overwrites the number. If it was armed as 4 and
            // then as 6, the event carrying 4 finds 6 and does nothing.
            const std::uint64_t gen = ++m_gen;
            n.timers[{static_cast<std::uint8_t>(t.kind.tag), t.round.as_i64()}] = gen;
            push_at(m_now + std::max<std::uint64_t>(ms_of(sim_timeouts().duration_for(t)), 1), Event::Type::Timer, i,
                    std::nullopt, t, gen);
            break;
        }
        // A flush: what was logged before the round starts can no longer be lost in a crash.
        case EK::StartRound: n.flushed = n.wal.size(); break;
        case EK::PublishConsensusMsg: {
            // The log is flushed before the message leaves. Otherwise a crash could wipe out the
            // entries behind a vote that others already hold, and the restarted node might vote
            // differently.
            n.flushed = n.wal.size();
            const auto& m = e.get<EK::PublishConsensusMsg>();
            if (const auto* v = m.as_vote()) {
                check_own_vote(n, v->message);
                broadcast(i, CInput::vote(*v));
            } else {
                const auto& p = *m.as_proposal();
                check_own_proposal(n, p.message);
                broadcast(i, CInput::proposal(p));
                // The proposal and its value travel as separate messages, so a peer can get them
                // in either order or miss one of them before stabilisation.
                broadcast_value(i, p.message.height, p.message.round, p.message.pol_round, p.message.value);
            }
            break;
        }
        case EK::PublishLivenessMsg: {
            const auto& m = e.get<EK::PublishLivenessMsg>().msg;
            // Variant positions: 0 is a vote, 1 a polka certificate, and the rest is treated as a
            // round certificate.
            if (m.index() == 0) {
                check_own_vote(n, std::get<0>(m).message);
                broadcast(i, CInput::vote(std::get<0>(m)));
            } else if (m.index() == 1) {
                broadcast(i, CInput::polka_certificate(std::get<1>(m)));
            } else {
                broadcast(i, CInput::round_certificate(std::get<2>(m)));
            }
            break;
        }
        case EK::RepublishVote:
            // Sending a vote again is fine, but it must have the value first published for that
            // round.
            check_own_vote(n, e.get<EK::RepublishVote>().message);
            broadcast(i, CInput::vote(e.get<EK::RepublishVote>()));
            break;
        case EK::RepublishRoundCertificate: broadcast(i, CInput::round_certificate(e.get<EK::RepublishRoundCertificate>())); break;
        case EK::GetValue: {
            const auto& g = e.get<EK::GetValue>();
            // Height from bit 32, round in bits 8 to 31, node number plus one in the low byte.
            // Node 0 at height 2 and round 1 gives (2 << 32) + 256 + 1 = 8589934849. Nodes thus
            // propose distinct values as long as their number fits the byte.
            const std::uint64_t id = (g.height << 32) | (static_cast<std::uint64_t>(g.round.as_u32() & 0xFFFFFF) << 8) | (i + 1);
            // Registered at once, because Finalize fails on a value missing from this set.
            m_proposed.insert({g.height, id});
            // The host answers 5 to 24 ms later. A crash in between makes the answer stale, and a
            // holding node keeps it for later.
            push_at(m_now + 5 + m_rng.below(20), Event::Type::HostValue, i,
                    CInput::propose(LocallyProposedValue<Ctx>{g.height, g.round, tc::TestValue{ValueId{id}, 64}}));
            break;
        }
        case EK::RestreamProposal: {
            const auto& x = e.get<EK::RestreamProposal>();
            // Sends the value on under its original proposer, not this node. If the value is not
            // held, nothing is sent.
            if (auto found = n.state->full_proposal_keeper.get_value_by_id(x.height, x.value_id))
                broadcast_value(i, x.height, x.round, x.valid_round, *found.value, x.proposer);
            break;
        }
        case EK::SyncValue: {
            const auto& x = e.get<EK::SyncValue>();
            const auto& c = x.response.certificate;
            // The sync response carries no value bytes, so the value is looked up among the
            // finalized ones, and only if its id is the one the certificate names. It comes back
            // as a host value with origin Sync.
            if (auto it = m_decided.find(c.height); it != m_decided.end() && it->second.value.id() == c.value_id) {
                ProposedValue<Ctx> pv{c.height, c.round, Round::nil(), x.proposer, it->second.value, ct::Validity::Valid};
                push_at(m_now + 2, Event::Type::HostValue, i, CInput::proposed_value(pv, ValueOrigin::Sync));
            }
            break;
        }
        case EK::InvalidSyncValue: break;
        case EK::Decide: {
            // Entries behind the decision survive a crash that hits before finalization.
            n.flushed = n.wal.size();
            const auto& c = e.get<EK::Decide>().certificate;
            // Counted per life: a node that crashes between deciding and finalizing may decide the
            // same height again after its replay.
            if (!n.decided_in_life.insert(c.height).second) fail(fmt::format("node {} decided height {} twice", i, c.height));
            if (auto it = m_decided.find(c.height); it != m_decided.end() && !(it->second.value.id() == c.value_id))
                fail(fmt::format("node {} decided v{} at height {}, another node v{}", i, c.value_id.value, c.height,
                                 it->second.value.id().value));
            break;
        }
        case EK::Finalize: {
            const auto& x = e.get<EK::Finalize>();
            const auto& c = x.certificate;
            if (!n.decided_in_life.contains(c.height)) fail(fmt::format("node {} finalized height {} before deciding", i, c.height));
            if (!n.finalized_in_life.insert(c.height).second) fail(fmt::format("node {} finalized height {} twice", i, c.height));
            // These voters sent conflicting votes that the driver held together, so the finalized
            // evidence must name them.
            for (std::uint32_t voter : n.expected_evidence)
                if (x.evidence.votes.get(tc::TestAddress::of(voter)) == nullptr)
                    fail(fmt::format("node {} finalized height {} without the equivocation of #{} it saw", i, c.height, voter));
            // The certificate is verified on its own against the validator set, not taken on the
            // node's word.
            if (auto v = check(c, m_set, ct::ThresholdParams{}, sig()); !v)
                fail(fmt::format("node {} finalized a certificate that does not verify: {}", i, v.error().message()));
            // Points into the state's keeper, so the value is copied into m_decided below before
            // the state moves on.
            const auto* found = n.state->full_proposal_keeper.get_value_by_id(c.height, c.value_id).value;
            if (found == nullptr) {
                fail(fmt::format("node {} finalized a value it does not hold", i));
                break;
            }
            if ((c.value_id.value & INVALID_BIT) != 0) fail(fmt::format("node {} finalized an invalid value", i));
            if (!m_proposed.contains({c.height, c.value_id.value}))
                fail(fmt::format("node {} finalized v{}, which nobody proposed", i, c.value_id.value));
            // The first node to finalize a height sets the reference; the others must match its
            // value id.
            if (auto it = m_decided.find(c.height); it == m_decided.end()) {
                m_decided.emplace(c.height, Decided{*found, c});
            } else if (!(it->second.value.id() == c.value_id)) {
                fail(fmt::format("disagreement at height {}", c.height));
            }
            // Equivocators can split the honest members' locks; the round
            // after a full turn of proposers reaches one that holds the lock.
            // Counted from the round the height had reached when the network
            // had stabilised and every crashed node was back.
            if (auto base = m_round_at_quiet.find(c.height); base != m_round_at_quiet.end()) {
                // With 4 nodes and round 1 at the time the faults ended, the bound is 1 + 8 + 3 =
                // 12, so finalizing in round 13 fails. Heights without an entry are not bounded.
                const std::int64_t bound = base->second + 2 * static_cast<std::int64_t>(m_nodes.size()) + 3;
                if (n.state->round().as_i64() > bound)
                    fail(fmt::format("node {} needed round {} at height {}, round {} when the faults ended", i,
                                     n.state->round(), c.height, base->second));
            }
            n.finalized = std::max(n.finalized, c.height);
            // Queued and not run here, since drive is still inside this state. Being queued last,
            // it follows the events already waiting for this millisecond.
            push_at(m_now, Event::Type::Start, i, {});
            break;
        }
        case EK::WalAppend: {
            const auto& w = e.get<EK::WalAppend>();
            // During a replay the entry is already in the log.
            if (!n.replaying) n.wal.push_back(w);
            if (w.entry.index() == 0 && std::get<0>(w.entry).as_vote()) {
                const auto& v = std::get<0>(w.entry).as_vote()->message;
                // Only the late precommit is logged once the driver has decided.
                if (!n.replaying && v.validator_address == n.address && n.state->driver.step_is_commit())
                    n.logged_late_precommit = true;
                auto key = std::tuple{addr_no(v.validator_address), static_cast<std::uint8_t>(v.typ), v.round.as_i64()};
                // try_emplace leaves the first value in place, so later votes of the same voter,
                // type and round are compared with the first one, not with the latest.
                auto [it, fresh] = n.votes_to_driver.try_emplace(key, v.value);
                if (!fresh && !(it->second == v.value)) {
                    // The driver still holds the first one when its round's
                    // record is there with it.
                    if (const auto* rec = n.state->driver.vote_keeper().per_round(v.round)) {
                        for (const auto& held : rec->received_votes)
                            if (held.message.validator_address == v.validator_address && held.message.typ == v.typ &&
                                held.message.value == it->second) {
                                n.expected_evidence.insert(addr_no(v.validator_address));
                                break;
                            }
                    }
                }
            }
            break;
        }
        default: break;
        }
        return answer_by_rule(e, sig());
    }

    // Without a given proposer the sender counts as one. The value is sent as valid whatever its
    // id says; the receiver sets the validity itself on delivery.
    void broadcast_value(std::size_t from, Height h, Round r, Round valid_round, const tc::TestValue& v,
                         std::optional<tc::TestAddress> proposer = std::nullopt) {
        ProposedValue<Ctx> pv{h, r, valid_round, proposer.value_or(m_nodes[from].address), v, ct::Validity::Valid};
        broadcast(from, CInput::proposed_value(pv, ValueOrigin::Consensus));
    }

    // The first vote for a type, height and round is stored and later ones must have the same
    // value, where nil also counts as a value. Repeats pass, so rebroadcasts are allowed.
    void check_own_vote(SimNode& n, const tc::TestVote& v) {
        auto key = std::tuple{static_cast<std::uint8_t>(v.typ), v.height, v.round.as_i64()};
        auto [it, fresh] = n.published_votes.try_emplace(key, v.value);
        if (!fresh && !(it->second == v.value))
            fail(fmt::format("node {} published conflicting votes: {} after {}", n.index, vote_str(v), val(it->second)));
    }
    // The same rule for proposals: both the value and the proof-of-lock round must match the first
    // one published for the height and round.
    void check_own_proposal(SimNode& n, const tc::TestProposal& p) {
        auto [it, fresh] = n.published_proposals.try_emplace({p.height, p.round.as_i64()},
                                                             std::pair{p.value.value_id.value, p.pol_round.as_i64()});
        if (!fresh && it->second != std::pair{p.value.value_id.value, p.pol_round.as_i64()})
            fail(fmt::format("node {} published conflicting proposals at height {} round {}", n.index, p.height, p.round));
    }

    // --- events -------------------------------------------------------------

    void handle(Event& ev) {
        // Applies one event to its node. Cases that can be out of date check life first, and most
        // return without effect if the node is down. The event's input may be moved out, as the
        // main loop has already taken the event off the queue.
        auto& n = m_nodes[ev.node];
        switch (ev.type) {
        case Event::Type::Deliver: {
            // A message to a node that is down is lost and is not marked as seen.
            if (n.down) return;
            CInput in = std::move(*ev.input);
            if (in.kind() == CInput::Kind::ProposedValue) {
                auto& pv = std::get<7>(in.value).value;
                // Stands in for the receiver's own check of the value: INVALID_BIT in the id
                // decides, not what the sender claimed.
                pv.validity = (pv.value.value_id.value & INVALID_BIT) != 0 ? ct::Validity::Invalid : ct::Validity::Valid;
            }
            // A first copy is relayed under its own number, also by a node that is holding. As a
            // life relays a number once, the flooding dies out. Later copies are not relayed, and
            // about one in eight is processed.
            if (!n.seen.insert(ev.message).second) {
                // Duplicates still reach the core now and then, as gossip lets them.
                if (m_rng.below(8) != 0) return;
            } else {
                broadcast(ev.node, in, ev.message);  // relay once
            }
            if (n.holding) {
                n.held.push_back(std::move(in));
                return;
            }
            if (in.kind() == CInput::Kind::PolkaCertificate) {
                // A node that dropped the certificate (a height behind, say)
                // gets it from the next publication, as the one that saw it
                // split from its own prevotes must.
                const auto& c = std::get<3>(in.value);
                // Key and count are taken before process, which moves away the input that c refers
                // to. The counter below goes up when a certificate handled earlier in this life is
                // taken by the driver on a later delivery.
                const bool again = !n.polkas_delivered.insert({c.height, c.round.as_i64(), c.value_id.value}).second;
                const std::size_t held = n.state ? n.state->driver.polka_certificates().size() : 0;
                process(ev.node, std::move(in));
                if (again && n.state && n.state->driver.polka_certificates().size() > held) ++m_polkas_republished_taken;
                return;
            }
            process(ev.node, std::move(in));
            return;
        }
        case Event::Type::Timer: {
            if (ev.life != n.life || n.down) return;
            const auto& t = *ev.timeout;
            auto it = n.timers.find({static_cast<std::uint8_t>(t.kind.tag), t.round.as_i64()});
            if (it == n.timers.end() || it->second != ev.gen) return;  // cancelled or re-armed: stale
            // Removed before processing, because the timeout may arm the same kind and round again
            // and that new entry must stay.
            n.timers.erase(it);
            if (n.holding) return;
            process(ev.node, CInput::timeout_elapsed(t));
            return;
        }
        case Event::Type::HostValue:
            if (ev.life != n.life || n.down) return;
            if (n.holding) {
                n.held.push_back(std::move(*ev.input));
                return;
            }
            process(ev.node, std::move(*ev.input));
            return;
        case Event::Type::Start: {
            if (ev.life != n.life || n.down) return;
            const Height h = n.finalized + 1;
            // The height is already under way, so a second start would wipe the log of a running
            // height.
            if (n.state->height() == h && n.state->round().is_defined()) return;
            // The log and its flushed count must be reset together, and before process, which may
            // append entries for the new height.
            n.wal.clear();
            n.flushed = 0;
            n.height_start_ms = m_now;
            n.votes_to_driver.clear();
            n.expected_evidence.clear();
            n.unlogged_input = false;
            n.logged_late_precommit = false;
            n.certified_from.reset();
            // A height first started after the faults ended is bounded from round 0; an existing
            // entry stays as it is.
            if (m_quiet) m_round_at_quiet.try_emplace(h, 0);
            process(ev.node, CInput::start_height(h, m_set, m_config.target_time, false));
            return;
        }
        case Event::Type::Crash: {
            // Lowered even if the node is already down, or the count would not reach zero and
            // note_quiet would wait forever.
            --m_crashes_pending;
            if (n.down) return;
            n.down = true;
            n.life += 1;
            // The log keeps what was flushed and a random part of what followed.
            const std::size_t extra = n.wal.size() - n.flushed;
            if (std::getenv("SIM_DEBUG")) std::fprintf(stderr, "crash node %zu at %llu: wal %zu flushed %zu\n", ev.node, (unsigned long long)m_now, n.wal.size(), n.flushed);
            // With 10 entries of which 7 are flushed, 7 to 10 are kept. Adding one to the range
            // makes losing nothing possible.
            const std::size_t kept = n.flushed + m_rng.below(extra + 1);
            // The driver's text is saved only when a replay can be expected to rebuild it, and it
            // must be read before the state is destroyed below.
            n.before_crash.reset();
            // (A node still waiting to replay holds less than its log.)
            if (kept == n.wal.size() && !n.unlogged_input && !n.logged_late_precommit && !n.holding && n.state &&
                n.state->height() == n.finalized + 1 &&
                n.state->round().is_defined())
                n.before_crash.emplace(n.state->height(), driver_state(*n.state));
            // True if at least one entry logged after the certificate came in has survived.
            n.before_crash_certified = n.certified_from && kept > *n.certified_from;
            n.wal.resize(kept);
            n.state.reset();
            n.timers.clear();
            n.held.clear();
            n.holding = false;
            // Life was raised above, so the restart belongs to the new life.
            push_at(m_now + 1 + m_rng.below(400), Event::Type::Restart, ev.node, {});
            return;
        }
        case Event::Type::Restart: {
            n.down = false;
            n.life += 1;
            n.seen.clear();  // the duplicate cache lives in memory
            n.polkas_delivered.clear();
            n.decided_in_life.clear();
            n.finalized_in_life.clear();
            n.votes_to_driver.clear();
            n.expected_evidence.clear();
            n.unlogged_input = false;
            n.logged_late_precommit = false;
            // The new state knows just the finalized height. It is started first and then gets the
            // log, as a running node would have got its inputs.
            n.state = make_state(n);
            const Height h = n.finalized + 1;
            n.height_start_ms = m_now;
            process(ev.node, CInput::start_height(h, m_set, m_config.target_time, false));
            if (m_config.deferred_restart) {
                // Held back for 200 ms, during which peers' messages pile up in held. The replay
                // and its comparison are then left to ReleaseHold.
                n.holding = true;
                push_at(m_now + 200, Event::Type::ReleaseHold, ev.node, {});
                return;
            }
            replay(ev.node, h, false);
            compare_replay(ev.node, h);
            return;
        }
        case Event::Type::ReleaseHold: {
            // Another crash during the wait has raised life, and its own restart takes over.
            if (ev.life != n.life || n.down) return;
            const Height h = n.finalized + 1;
            n.holding = false;
            if (n.state->height() == h) {
                // Nothing reached the driver during the wait unless sync decided.
                const bool untouched = !n.unlogged_input;
                replay(ev.node, h, true);
                if (untouched) compare_replay(ev.node, h);
            }
            n.before_crash.reset();
            // Held messages go in after the log, in the order they arrived. They come after the
            // comparison too, since they would change the driver.
            auto held = std::move(n.held);
            n.held.clear();
            for (auto& in : held) process(ev.node, std::move(in));
            return;
        }
        // Both ticks queue their own next run, so they go on until the main loop ends.
        case Event::Type::ByzantineTick: byzantine(ev.node); push_at(m_now + 50, Event::Type::ByzantineTick, ev.node, {}); return;
        case Event::Type::SyncTick: sync(); push_at(m_now + 200, Event::Type::SyncTick, 0, {}); return;
        }
    }

    /// Once the network has stabilised and no crash is pending or under
    /// way, the rounds every height has reached: the liveness bound counts
    /// from there.
    void note_quiet() {
        // Acts once per run. It waits for the stabilisation time plus the longest later delay, by
        // which time messages sent before may still be few or many, and for no crash to be
        // pending.
        if (m_quiet || m_now < m_config.base.stabilisation_ms + m_config.base.max_delay_after_ms || m_crashes_pending > 0)
            return;
        for (std::size_t i : m_honest)
            if (m_nodes[i].down || m_nodes[i].holding) return;
        m_quiet = true;
        for (std::size_t i : m_honest) {
            const auto& n = m_nodes[i];
            // Skips nodes that are done or between two heights. A height started later gets its
            // entry in the Start case.
            if (n.finalized >= m_config.base.heights || n.state->height() != n.finalized + 1) continue;
            auto& base = m_round_at_quiet[n.state->height()];
            // Keeps the highest round among the nodes at this height; a round that is not yet
            // defined counts as 0.
            base = std::max<std::int64_t>(base, std::max<std::int64_t>(n.state->round().as_i64(), 0));
        }
    }

    /// After the replay of a log that held every driver input of the height:
    /// the driver is where it was before the crash.
    void compare_replay(std::size_t i, Height h) {
        // Compares only if a text was saved for this same height. The text is dropped in any case,
        // so it cannot be held against a later replay.
        auto& n = m_nodes[i];
        if (n.before_crash && n.before_crash->first == h && !m_failure) {
            const std::string after = driver_state(*n.state);
            if (after != n.before_crash->second)
                fail(fmt::format("node {} replayed a complete log into another driver state:\n{}\nbefore the crash:\n{}", i,
                                 after, n.before_crash->second));
            ++m_replays_compared;
            if (m_config.deferred_restart) ++m_replays_compared_deferred;
            if (n.before_crash_certified) ++m_replays_compared_certified;
        }
        n.before_crash.reset();
    }

    // Feeds the log back through process, the path live inputs take. With restart_height the
    // height is started over first, since the deferred case has let time pass since the start at
    // Restart.
    void replay(std::size_t i, Height h, bool restart_height) {
        auto& n = m_nodes[i];
        if (restart_height) process(i, CInput::start_height(h, m_set, std::nullopt, false));
        n.replaying = true;
        // A copy, so the loop does not depend on what processing does to the node's own log.
        const auto entries = n.wal;
        if (std::getenv("SIM_DEBUG")) std::fprintf(stderr, "replay node %zu at %llu: %zu entries\n", i, (unsigned long long)m_now, entries.size());
        for (const auto& w : entries) {
            if (m_failure) break;
            process(i, input_of(w));
        }
        n.replaying = false;
    }

    // Helps nodes that are behind: one that has spent at least 1000 ms at a height another node
    // has finalized, and is not yet at the commit step, gets the certificate. It goes straight to
    // process even while the node is holding, which is why ReleaseHold checks for unlogged input.
    void sync() {
        for (std::size_t i : m_honest) {
            auto& n = m_nodes[i];
            if (n.down || !n.state) continue;
            const Height h = n.state->height();
            auto it = m_decided.find(h);
            if (it == m_decided.end() || m_now < n.height_start_ms + 1000) continue;
            if (n.state->driver.step_is_commit()) continue;
            process(i, CInput::sync_value_response(ct::ValueResponse<Ctx>{sync_peer(), {}, it->second.certificate}));
        }
    }

    static qor_rarodadezuva_peer::PeerId sync_peer() {
        const std::uint8_t bytes[] = {0x00, 0x01, 0x42};
        return *qor_rarodadezuva_peer::PeerId::from_bytes(tessaril::ByteView(bytes, sizeof bytes));
    }

    // --- byzantine members --------------------------------------------------

    void byzantine(std::size_t b) {
        // Finds the highest height among the running honest nodes and the highest round there,
        // then acts on it according to the member's behaviour. It reads the honest states
        // directly, so it needs no messages to keep up.
        Height h = 0;
        Round r;
        for (std::size_t i : m_honest) {
            const auto& n = m_nodes[i];
            if (!n.state) continue;
            if (n.state->height() > h) {
                h = n.state->height();
                r = n.state->round();
            } else if (n.state->height() == h && n.state->round() > r) {
                r = n.state->round();
            }
        }
        if (h == 0 || r.is_nil()) return;
        auto& done = m_byzantine_done[b];
        // The tick comes every 50 ms, but a member acts once per height and round.
        if (!done.insert({h, r.as_i64()}).second) return;
        Ctx ctx;
        const auto& me = m_nodes[b].address;
        const bool proposer = ctx.select_proposer(m_set, h, r).address == me;
        auto id = [&](std::uint64_t tag, bool invalid) {
            // The mark bit, then height from bit 24, round in bits 8 to 23 and the tag. Height 1,
            // round 2 and tag 1 give 0x1000201 below the mark. The member is not part of it, so
            // several equivocators back the same two values and their votes add up.
            return ValueId{(invalid ? INVALID_BIT : BYZANTINE_BIT) | (h << 24) | (static_cast<std::uint64_t>(r.as_u32() & 0xFFFF) << 8) | tag};
        };
        auto to_all = [&](const CInput& in) { broadcast(b, in); };
        auto propose = [&](ValueId v, const std::vector<std::size_t>& to) {
            // A value from a misbehaving member counts as proposed, so honest nodes may finalize
            // it unless it carries INVALID_BIT.
            m_proposed.insert({h, v.value});
            auto sp = sig().sign(tc::TestProposal{h, r, tc::TestValue{v, 64}, Round::nil(), me});
            ProposedValue<Ctx> pv{h, r, Round::nil(), me, tc::TestValue{v, 64}, ct::Validity::Valid};
            for (std::size_t t : to) {
                send(b, t, CInput::proposal(sp));
                send(b, t, CInput::proposed_value(pv, ValueOrigin::Consensus));
            }
        };
        std::vector<std::size_t> first, second;
        // Splits the honest nodes by position: of five, positions 0, 2 and 4 are in the first
        // group, 1 and 3 in the second.
        for (std::size_t k = 0; k < m_honest.size(); ++k) (k % 2 == 0 ? first : second).push_back(m_honest[k]);
        switch (m_nodes[b].behaviour) {
        case Behaviour::Equivocate: {
            const ValueId a = id(1, false), c = id(2, false);
            if (proposer) {
                propose(a, first);
                propose(c, second);
            }
            for (auto t : {ct::VoteType::Prevote, ct::VoteType::Precommit}) {
                auto va = sig().sign(tc::TestVote{t, h, r, NilOrVal::val(a), me, std::nullopt});
                auto vc = sig().sign(tc::TestVote{t, h, r, NilOrVal::val(c), me, std::nullopt});
                // Each group is sent one side of the conflict. Honest receivers relay what they
                // get, so a node can come to hold both votes, which is what the evidence check in
                // Finalize relies on.
                for (auto k : first) send(b, k, CInput::vote(va));
                for (auto k : second) send(b, k, CInput::vote(vc));
            }
            // A vote in an honest member's name, with this member's signature.
            auto forged = tc::TestVote{ct::VoteType::Prevote, h, r, NilOrVal::val(a), m_nodes[m_honest[0]].address, std::nullopt};
            to_all(CInput::vote(ct::SignedVote<Ctx>{forged, sig().sign_vote(me, forged)}));
            break;
        }
        case Behaviour::FarRounds: {
            // Either the largest round number or one that is 1 to 1000 rounds ahead.
            const Round far = m_rng.chance(50) ? Round::some(std::numeric_limits<std::uint32_t>::max())
                                               : Round::some(r.as_u32() + 1 + static_cast<std::uint32_t>(m_rng.below(1000)));
            for (auto t : {ct::VoteType::Prevote, ct::VoteType::Precommit})
                to_all(CInput::vote(sig().sign(tc::TestVote{t, h, far, NilOrVal::nil(), me, std::nullopt})));
            // Also a vote for a height 1 to 3 ahead of the honest nodes.
            to_all(CInput::vote(sig().sign(tc::TestVote{ct::VoteType::Prevote, h + 1 + m_rng.below(3), Round::some(0), NilOrVal::nil(), me, std::nullopt})));
            break;
        }
        case Behaviour::InvalidProposer:
            if (proposer) {
                // Acts just in rounds where it is the proposer: it sends a value marked invalid to
                // the honest nodes and backs it with its own prevote.
                const ValueId v = id(3, true);
                propose(v, m_honest);
                to_all(CInput::vote(sig().sign(tc::TestVote{ct::VoteType::Prevote, h, r, NilOrVal::val(v), me, std::nullopt})));
            }
            break;
        default: break;
        }
    }

    CoreSimConfig m_config;
    // Shared by network delays, crashes, host answers and misbehaving members, so a new draw in
    // one of them changes the others too.
    Rng m_rng;
    tc::TestValidatorSet m_set;
    std::vector<SimNode> m_nodes;
    std::vector<std::size_t> m_honest;
    std::priority_queue<std::shared_ptr<Event>, std::vector<std::shared_ptr<Event>>, Later> m_queue;
    std::uint64_t m_now = 0;
    std::uint64_t m_seq = 0;
    std::uint64_t m_gen = 0;
    // Raised before use, so real publications start at 1 and 0 is free to mean a new one.
    std::uint64_t m_publications = 0;
    std::uint64_t m_crashes_pending = 0;
    bool m_quiet = false;
    // Per height, the round from which the liveness bound in Finalize counts.
    std::map<Height, std::int64_t> m_round_at_quiet;
    std::uint64_t m_inputs = 0;
    std::uint64_t m_replays_compared = 0;
    std::uint64_t m_replays_compared_deferred = 0;
    std::uint64_t m_replays_compared_certified = 0;
    std::uint64_t m_polkas_republished_taken = 0;
    std::optional<std::size_t> m_cut_off;
    std::map<Height, Decided> m_decided;
    // Height and id of proposed values, honest or not; finalizing anything else is a failure.
    std::set<std::pair<Height, std::uint64_t>> m_proposed;
    std::map<std::size_t, std::set<std::pair<Height, std::int64_t>>> m_byzantine_done;
    std::optional<std::string> m_failure;
    std::optional<Recorded> m_recorded;
    std::vector<std::uint64_t> m_recorded_times;
    std::shared_ptr<log::CaptureSubscriber> m_capture;

public:
    std::vector<std::uint64_t> recorded_times() const { return m_recorded_times; }
    std::vector<std::string> recorded_logs() const {
        std::vector<std::string> out;
        if (m_capture)
            for (const auto& r : m_capture->records()) out.push_back(r.line);
        return out;
    }
};

// Behaviour names are looked up by the enum's number, so the list must follow the enum's order and
// length.
std::string describe(const CoreSimConfig& c) {
    std::string s = fmt::format("seed={} powers=[", c.base.seed);
    for (std::size_t i = 0; i < c.base.powers.size(); ++i) {
        static constexpr const char* B[] = {"honest", "silent", "equivocate", "far-rounds", "invalid-proposer"};
        s += fmt::format("{}{}:{}", i ? " " : "", c.base.powers[i], B[static_cast<int>(c.base.behaviours[i])]);
    }
    return s + fmt::format("] heights={} stabilisation={}ms loss={}% dup={}% target={} crash={}{} cut_off={}", c.base.heights,
                           c.base.stabilisation_ms, c.base.loss_percent, c.base.duplicate_percent,
                           c.target_time ? ct::debug_string(*c.target_time) : "none", c.crash,
                           c.deferred_restart ? "(deferred)" : "", c.cut_off);
}

}  // namespace

// The same seed and validator count give the same configuration. The extra choices come from a
// generator of their own, apart from the one in the simulation. All four draws are made every
// time, so deferred_restart may be set without crash, where it has no effect.
CoreSimConfig random_core_config(std::uint64_t seed, std::size_t validators) {
    CoreSimConfig c;
    c.base = dsim::random_config(seed, validators);
    c.base.heights = std::min<std::uint64_t>(c.base.heights, 4);
    Rng rng{seed ^ 0xC0DEULL};
    if (rng.chance(50)) c.target_time = ct::Duration::from_secs(2);
    c.crash = rng.chance(50);
    c.deferred_restart = rng.chance(50);
    c.cut_off = rng.chance(30);
    return c;
}

// Runs the simulation and, if a node was recorded, checks that its state depends on nothing but
// its inputs, the answers it got and the clock.
CoreSimResult run_core_simulation(const CoreSimConfig& config) {
    Sim sim(config);
    CoreSimResult r = sim.run();
    r.describe = describe(config);
    if (r.recorded) {
        // Determinism: a fresh state fed the recorded inputs and resumes,
        // at the recorded times, yields the same effects and log lines.
        const auto times = sim.recorded_times();
        const auto logs = sim.recorded_logs();
        auto capture = std::make_shared<log::CaptureSubscriber>();
        // Installed after the simulation has ended, so it catches the lines of the second run
        // alone.
        log::ScopedSubscriber guard(capture);
        std::int64_t now_ms = 0;
        const std::size_t i = static_cast<std::size_t>(config.record_node);
        auto set = tc::TestValidatorSet::make(config.base.powers.size(), config.base.powers);
        std::unique_ptr<CState> state;
        Metrics metrics = Metrics::make();
        std::vector<std::string> effects;
        for (std::size_t k = 0; k < r.recorded->inputs.size(); ++k) {
            now_ms = static_cast<std::int64_t>(times[k]);
            auto& in = r.recorded->inputs[k];
            // A restart gave the node a fresh state, so a change of life does the same here. For k
            // == 0 there is no state yet, and the test stops before reading lives[k - 1].
            if (!state || r.recorded->lives[k] != r.recorded->lives[k - 1]) {
                Params<Ctx> params{ct::ThresholdParams{}, tc::TestAddress::of(static_cast<std::uint32_t>(i + 1)),
                                   ValuePayload::ProposalAndParts, 1};
                // The height comes from the input that starts the life, matching the one
                // make_state used.
                const Height h = in.kind() == CInput::Kind::StartHeight ? std::get<0>(in.value).height : 1;
                state = std::make_unique<CState>(Ctx{}, h, set, params, 100, 500,
                                                 [&now_ms] { return std::chrono::nanoseconds(now_ms * 1'000'000); });
            }
            std::size_t answer = 0;
            const auto& answers = r.recorded->resumes[k];
            auto res = drive(
                *state, metrics, in, [&](const CEffect& e) { effects.push_back(effect_str(e)); },
                [&](const CEffect&) { return answer < answers.size() ? answers[answer++] : CResume::cont(); });
            (void)res;
        }
        std::vector<std::string> replay_logs;
        for (const auto& rec : capture->records()) replay_logs.push_back(rec.line);
        // A failure of the simulation itself is kept and not replaced by one from this comparison.
        if (!r.failure && effects != r.recorded->effects) r.failure = "replayed effects differ from the recorded run";
        if (!r.failure && replay_logs != logs) r.failure = "replayed logs differ from the recorded run";
    }
    return r;
}

}  // namespace qor_rarodadezuva_core_consensus::testing
