/*
 * Runs a group of validators through several heights of consensus in simulated time and reports
 * the first broken guarantee. A seeded configuration sets who misbehaves and how bad the network
 * is. The main loop pops the earliest event, which may feed inputs to an honest node's driver, and
 * the driver's outputs come back as messages, timers and further inputs. Byzantine nodes have no
 * driver: they watch the traffic and act on a periodic tick. Each decision is checked for
 * validity, agreement, bounded rounds after stabilisation and bounded record keeping. Randomness
 * during a run comes from one generator consumed in event order, so an extra or missing draw
 * changes the rest of the run.
 */
#include "tessaril/core_driver/testing/simulation.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace qor_rarodadezuva_core_driver::testing {

namespace {

namespace ct = qor_rarodadezuva_core_types;
namespace tc = qor_rarodadezuva_core_types::testing;
using ct::Round;
using SP = ct::SignedProposal<Ctx>;
using SV = ct::SignedVote<Ctx>;
using CC = ct::CommitCertificate<Ctx>;
using Id = ct::NilOrVal<tc::TestValueId>;

// splitmix64: the same sequence on every platform and standard library.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Returns a value from 0 to n - 1. For n == 0 it returns 0 without advancing the state, so
    // such a call does not shift later draws.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    // A draw is 0 to 99, so p = 0 never succeeds and p = 100 always does. One draw is used
    // whatever p is.
    bool percent(std::uint32_t p) { return below(100) < p; }
};

// A decided proposal with the certificate that proves it, sent by a node that has decided a height
// to a peer still working on it.
struct SyncMsg {
    SP proposal;
    CC certificate;
};

// A tagged message: kind says which one of the optionals is filled. The accessors dereference that
// optional unchecked, so kind and payload must be set together. After construction it is shared as
// pointer to const, so one object serves many deliveries.
struct Message {
    enum class Kind : std::uint8_t { Proposal, Vote, Sync, Polka, RoundCert } kind = Kind::Vote;
    std::optional<SP> proposal;
    std::optional<SV> vote;
    std::optional<SyncMsg> sync;
    std::optional<ct::PolkaCertificate<Ctx>> polka;
    std::optional<ct::RoundCertificate<Ctx>> round_cert;

    [[nodiscard]] std::uint64_t height() const {
        switch (kind) {
        case Kind::Proposal: return proposal->message.height;
        case Kind::Vote: return vote->message.height;
        case Kind::Sync: return sync->proposal.message.height;
        case Kind::Polka: return polka->height;
        case Kind::RoundCert: return round_cert->height;
        }
        // Reached only if kind holds a value outside the enumeration.
        return 0;
    }
    // Identity used to drop repeated copies and stop relaying from looping. It must not be called
    // on a Sync message, which would fall through to the empty vote optional; receive tests the
    // kind first.
    [[nodiscard]] std::uint64_t key() const {
        if (kind == Kind::Polka) {
            // The signatures are left out: a second polka for the same height, round and value
            // counts as a repeat even when other validators signed it.
            std::uint64_t h = tc::mix(0x9e11, polka->height);
            h = tc::mix(h, static_cast<std::uint64_t>(polka->round.as_i64()));
            return tc::mix(h, polka->value_id.value);
        }
        if (kind == Kind::RoundCert) {
            // Here the signatures are part of the key, so a certificate for the same round built
            // from other votes can still get through as new.
            std::uint64_t h = tc::mix(0x70c, round_cert->height);
            h = tc::mix(h, static_cast<std::uint64_t>(round_cert->round.as_i64()));
            for (const auto& sig : round_cert->round_signatures)
                for (std::size_t i = 0; i < 28; ++i) h = tc::mix(h, sig.signature.bytes[i]);
            return h;
        }
        const tc::TestSignature& s = kind == Kind::Proposal ? proposal->signature : vote->signature;
        // The kind goes into the starting value so that a proposal and a vote do not share a key
        // merely by having the same signature bytes.
        std::uint64_t h = 1469598103934665603ULL ^ static_cast<std::uint64_t>(kind);
        for (std::size_t i = 0; i < 28; ++i) h = (h ^ s.bytes[i]) * 1099511628211ULL;
        return h;
    }
};
using MessagePtr = std::shared_ptr<const Message>;

enum class EventType : std::uint8_t { Deliver, Timer, ValueReady, Rebroadcast, StartHeight, ByzantineTick, Stabilise };

// One entry of the queue. Which fields matter depends on the type, but node must be a valid index
// for every type, because handle looks the node up before it looks at the type.
struct Event {
    std::uint64_t time = 0;
    // Order of scheduling. It breaks ties between events of the same time, which keeps the run
    // reproducible.
    std::uint64_t seq = 0;
    EventType type = EventType::Deliver;
    std::size_t node = 0;
    std::size_t from = 0;
    std::uint64_t height = 0;
    Round round;
    std::optional<ct::Timeout> timeout;
    MessagePtr message;
};
// std::priority_queue puts the greatest element on top, so the comparison is reversed to pop the
// earliest event. Of (time 5, seq 2) and (time 5, seq 3), the one with seq 2 comes out first.
struct Later {
    bool operator()(const Event& a, const Event& b) const {
        return std::tie(a.time, a.seq) > std::tie(b.time, b.seq);
    }
};

struct Decided {
    SP proposal;
    CC certificate;
};

// State of one simulated validator. Only honest nodes have a driver, so code that dereferences it
// must first know the behaviour.
struct Node {
    Behaviour behaviour = Behaviour::Honest;
    tc::TestAddress address;
    std::optional<Driver<Ctx>> driver;
    // The height being worked on. It stays at the last configured height once done is set, so
    // handlers test done as well as the height.
    std::uint64_t height = 1;
    bool done = false;
    // Keys of messages already handled or sent by this node.
    std::unordered_set<std::uint64_t> seen;
    // Messages that arrived early, by height, kept until start_height replays them.
    std::map<std::uint64_t, std::vector<MessagePtr>> future;
    // What answer_lagging hands to peers that are behind.
    std::map<std::uint64_t, Decided> decided;
    // Proposals taken from Sync messages. decide falls back on them when the driver does not hold
    // the signed proposal itself.
    std::map<std::uint64_t, SP> synced;
    // By (peer, height), the time of the last Sync reply plus one, so that 0 can mean that none
    // was sent.
    std::map<std::pair<std::size_t, std::uint64_t>, std::uint64_t> sync_sent;
    // Inputs waiting for the driver. Outputs may append to this queue while drain is emptying it.
    std::deque<Input<Ctx>> inputs;
    std::vector<DriverCall> calls;
    // Byzantine bookkeeping.
    std::uint64_t seen_height = 1;
    std::uint32_t seen_round = 0;
    // The (height, round) pairs already acted in, so that a proposer proposes once for each
    // although ticks repeat.
    std::set<std::pair<std::uint64_t, std::uint32_t>> acted;
    std::set<std::tuple<std::uint64_t, std::uint32_t, std::size_t>> voted;  ///< (height, round, values known)
};

// The top bit marks invented values. value_id reaches that bit only from height 2^19 on, so below
// that an invented value cannot equal a proposed one.
constexpr std::uint64_t FAR = 1ULL << 63;

// Packs the origin of a value into its id: bit 0 invalid, bits 1 to 7 variant, bits 8 to 19
// proposer, bits 20 to 43 round, height above. Height 1, round 2, node 3, variant 1, valid gives
// 2^44 + 2 * 2^20 + 3 * 256 + 2 = 17592188142338. A variant over 127 would spill into the proposer
// bits.
[[nodiscard]] tc::TestValueId value_id(std::uint64_t h, std::uint32_t r, std::size_t who, std::uint64_t variant,
                                       bool invalid) {
    return tc::TestValueId{(h << 44) | (static_cast<std::uint64_t>(r & 0xffffff) << 20) |
                           (static_cast<std::uint64_t>(who & 0xfff) << 8) | (variant << 1) | (invalid ? 1 : 0)};
}
// Validity is read from the id alone, so honest nodes cannot differ in their judgement of a value.
[[nodiscard]] ct::Validity validity_of(const tc::TestValue& v) {
    return (v.value_id.value & 1) != 0 ? ct::Validity::Invalid : ct::Validity::Valid;
}

class Simulation {
public:
    // Builds the nodes and queues their first events. config.behaviours must have at least as many
    // entries as config.powers. With rounds_after_stabilisation at 0 the bound is the number of
    // validators plus 3, so 4 validators get 7 rounds.
    explicit Simulation(const SimConfig& config)
        : m_config(config),
          m_rng{config.seed},
          m_set(tc::TestValidatorSet::make(config.powers.size(), config.powers)),
          m_rounds_bound(config.rounds_after_stabilisation != 0
                             ? config.rounds_after_stabilisation
                             : static_cast<std::uint32_t>(config.powers.size()) + 3) {
        m_timeouts.propose = ct::Duration::from_millis(300);
        m_timeouts.propose_delta = ct::Duration::from_millis(100);
        m_timeouts.prevote = ct::Duration::from_millis(200);
        m_timeouts.prevote_delta = ct::Duration::from_millis(100);
        m_timeouts.precommit = ct::Duration::from_millis(200);
        m_timeouts.precommit_delta = ct::Duration::from_millis(100);
        m_timeouts.rebroadcast = ct::Duration::from_millis(500);
        const std::size_t n = config.powers.size();
        m_nodes.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            Node& node = m_nodes[i];
            node.behaviour = config.behaviours[i];
            // The address is taken from the set by index, which ties node i to the set's i-th
            // member. m_index holds the way back.
            node.address = m_set.get_by_index(i)->address;
            m_index[node.address] = i;
            if (node.behaviour == Behaviour::Honest) {
                node.driver.emplace(Ctx{}, 1, m_set, node.address, ct::ThresholdParams{});
                schedule_at(0, EventType::StartHeight, i, 1);
                schedule_at(millis(m_timeouts.rebroadcast), EventType::Rebroadcast, i, 0);
            } else if (node.behaviour != Behaviour::Silent) {
                // The first tick falls between 50 and 149 ms, so Byzantine nodes are not all in
                // step with each other.
                schedule_at(50 + m_rng.below(100), EventType::ByzantineTick, i, 0);
            }
        }
        // Stabilisation concerns the whole network; node 0 only fills the field.
        schedule_at(config.stabilisation_ms, EventType::Stabilise, 0, 0);
    }

    // Runs until a check fails, every honest node is done, or a limit is hit. Rebroadcast and
    // Byzantine ticks queue their own successors, so a stalled run does not end by emptying the
    // queue; the deadline and the event cap end it. With stabilisation at 5000 ms the deadline is
    // 605000 ms. Recorded calls are moved out at the end, so it is meant to be called once.
    SimResult run() {
        SimResult result;
        const std::uint64_t deadline = m_config.stabilisation_ms + 600'000;
        while (!m_queue.empty() && !m_failure) {
            Event e = m_queue.top();
            m_queue.pop();
            m_now = e.time;
            if (m_now > deadline || ++m_events > 20'000'000) break;
            handle(e);
            if (all_done()) break;
        }
        // Leaving the loop without a failure does not mean success: an honest node that is not
        // done counts as a liveness failure. One report is enough, as it lists the state of every
        // honest node; round -9 there means nothing is locked or valid.
        if (!m_failure) {
            for (std::size_t i = 0; i < m_nodes.size(); ++i) {
                if (m_nodes[i].behaviour == Behaviour::Honest && !m_nodes[i].done) {
                    std::string states;
                    for (std::size_t j = 0; j < m_nodes.size(); ++j) {
                        const auto& n = m_nodes[j];
                        if (n.behaviour != Behaviour::Honest) continue;
                        const auto& rs = n.driver->round_state();
                        states += fmt::format("; node {} height {} round {} step {}{} locked {}/{} valid {}/{}", j, n.height,
                                              n.driver->round().as_i64(), sm::name(n.driver->step()),
                                              n.done ? " (done)" : "", rs.locked ? rs.locked->round.as_i64() : -9,
                                              rs.locked ? rs.locked->value.value_id.value : 0,
                                              rs.valid ? rs.valid->round.as_i64() : -9,
                                              rs.valid ? rs.valid->value.value_id.value : 0);
                    }
                    fail(fmt::format("node {} has not decided height {} by {} ms (stabilisation at {} ms){}", i,
                                     m_nodes[i].height, m_now, m_config.stabilisation_ms, states));
                    break;
                }
            }
        }
        result.failure = m_failure;
        result.stats = m_stats;
        result.events = m_events;
        result.end_ms = m_now;
        if (m_config.record_inputs) {
            // One entry is pushed per node, Byzantine ones included, so both vectors can be
            // indexed by node. Without a driver the entries are an empty list and an empty
            // optional.
            for (auto& node : m_nodes) {
                result.calls.push_back(std::move(node.calls));
                result.final_drivers.push_back(node.driver);
            }
        }
        return result;
    }

private:
    // --- plumbing -------------------------------------------------------
    void schedule_at(std::uint64_t time, EventType type, std::size_t node, std::uint64_t height,
                     Round round = Round::nil(), std::optional<ct::Timeout> timeout = std::nullopt,
                     MessagePtr message = nullptr, std::size_t from = 0) {
        m_queue.push(Event{time, m_seq++, type, node, from, height, round, timeout, std::move(message)});
    }
    // Drops any part below a millisecond: 1 s and 500,000,000 ns give 1500.
    [[nodiscard]] std::uint64_t millis(ct::Duration d) const { return d.secs * 1000 + d.nanos / 1'000'000; }
    // Keeps the first failure only, as later ones may just follow from it. It does not stop the
    // caller, which has to return; the loops in run and drain then see the failure and end.
    void fail(std::string what) {
        if (!m_failure) m_failure = fmt::format("at {} ms: {}", m_now, what);
    }
    [[nodiscard]] bool all_done() const {
        for (const auto& n : m_nodes)
            if (n.behaviour == Behaviour::Honest && !n.done) return false;
        return true;
    }
    [[nodiscard]] const tc::TestValidator& proposer(std::uint64_t h, Round r) const {
        return Ctx{}.select_proposer(m_set, h, r);
    }

    // Before stabilisation a message may be lost, delayed or sent twice; afterwards it arrives
    // once, within the shorter limit. The delay is 1 to max ms, so nothing arrives in the
    // millisecond it was sent. Delays are drawn per message, so later messages can overtake
    // earlier ones. The limit is chosen at sending time: a message sent just before stabilisation
    // may still arrive well after it.
    void send(std::size_t from, std::size_t to, const MessagePtr& m) {
        if (m_now < m_config.stabilisation_ms) {
            if (m_rng.percent(m_config.loss_percent)) {
                ++m_stats.messages_lost;
                return;
            }
            schedule_at(m_now + 1 + m_rng.below(m_config.max_delay_before_ms), EventType::Deliver, to, 0, Round::nil(),
                        std::nullopt, m, from);
            // The counter is raised inside the condition, so it counts only when the draw
            // succeeds; the comparison itself is true. The copy gets its own delay and may arrive
            // before the first one.
            if (m_rng.percent(m_config.duplicate_percent) && ++m_stats.messages_duplicated != 0)
                schedule_at(m_now + 1 + m_rng.below(m_config.max_delay_before_ms), EventType::Deliver, to, 0,
                            Round::nil(), std::nullopt, m, from);
            return;
        }
        schedule_at(m_now + 1 + m_rng.below(m_config.max_delay_after_ms), EventType::Deliver, to, 0, Round::nil(),
                    std::nullopt, m, from);
    }
    // An empty except compares unequal to every index, so then only the sender is skipped.
    void broadcast(std::size_t from, const MessagePtr& m, std::optional<std::size_t> except = std::nullopt) {
        for (std::size_t to = 0; to < m_nodes.size(); ++to)
            if (to != from && to != except) send(from, to, m);
    }
    // Wraps a signed proposal and also records it in m_proposed. Proposals have to be created
    // through here, or decide will report their value as never proposed.
    MessagePtr proposal_message(SP sp) {
        m_proposed.insert({sp.message.height, sp.message.round.as_i64(), sp.message.value.value_id.value,
                           sp.message.validator_address});
        auto m = std::make_shared<Message>();
        m->kind = Message::Kind::Proposal;
        m->proposal = std::move(sp);
        return m;
    }
    static MessagePtr vote_message(SV sv) {
        auto m = std::make_shared<Message>();
        m->kind = Message::Kind::Vote;
        m->vote = std::move(sv);
        return m;
    }

    // --- events ---------------------------------------------------------
    void handle(const Event& e) {
        Node& node = m_nodes[e.node];
        switch (e.type) {
        case EventType::Stabilise:
            for (const auto& n : m_nodes) {
                if (n.behaviour != Behaviour::Honest || n.done) continue;
                // Keeps, for each unfinished height, the highest round an honest node has reached
                // at this moment. decide counts the allowed rounds from there.
                auto& base = m_round_at_stabilisation[n.height];
                base = std::max<std::int64_t>(base, n.driver->round().as_i64());
            }
            return;
        case EventType::StartHeight: start_height(e.node, e.height); return;
        case EventType::ByzantineTick:
            byzantine_act(e.node);
            schedule_at(m_now + 100, EventType::ByzantineTick, e.node, 0);
            return;
        case EventType::Deliver:
            if (node.behaviour == Behaviour::Honest) receive(e.node, e.from, e.message);
            else byzantine_observe(e.node, *e.message);
            return;
        case EventType::Timer:
            // Timers are not cancelled; one that belongs to an earlier height is dropped here. A
            // timer of an earlier round at the same height still goes to the driver.
            if (!node.done && node.height == e.height) {
                node.inputs.push_back(Input<Ctx>::timeout_elapsed(*e.timeout));
                drain(e.node);
            }
            return;
        case EventType::ValueReady:
            if (!node.done && node.height == e.height) {
                // The id is built from height, round and node, so each honest proposer has its own
                // value for each round.
                const auto id = value_id(e.height, e.round.as_u32(), e.node, 0, false);
                node.inputs.push_back(Input<Ctx>::propose_value(e.round, tc::TestValue{id, 8}));
                drain(e.node);
            }
            return;
        case EventType::Rebroadcast:
            rebroadcast(e.node);
            // Queued again even for a finished node; rebroadcast itself then returns at once.
            schedule_at(m_now + millis(m_timeouts.rebroadcast), EventType::Rebroadcast, e.node, 0);
            return;
        }
    }

    // Begins height h, or marks the node done when h is past the configured last height. With
    // heights = 4, the decision at height 4 leads here with h = 5. A done node keeps relaying and
    // answering peers that lag.
    void start_height(std::size_t i, std::uint64_t h) {
        Node& node = m_nodes[i];
        if (h > m_config.heights) {
            node.done = true;
            return;
        }
        node.height = h;
        // The constructor already built the driver at height 1, so only later heights need the
        // move.
        if (h > 1) {
            node.driver->move_to_height(h, m_set);
            if (m_config.record_inputs) node.calls.push_back(DriverCall{true, h, std::nullopt, {}});
        }
        // A height first started after stabilisation counts its rounds from 0. try_emplace leaves
        // a base alone that the Stabilise event or another node has set.
        if (m_now >= m_config.stabilisation_ms) m_round_at_stabilisation.try_emplace(h, 0);
        // The driver has to enter round 0 before the buffered messages are replayed to it below.
        node.inputs.push_back(Input<Ctx>::new_round(h, Round::some(0), proposer(h, Round::some(0)).address));
        drain(i);
        // The buffer is taken out and erased before the replay, so dispatch does not work on a
        // container that is being read. The height cannot change during the loop, because a
        // decision only queues a StartHeight event.
        auto buffered = std::move(node.future[h]);
        node.future.erase(h);
        for (const auto& m : buffered) dispatch(i, *m);
    }

    // Feeds the node's queued inputs to its driver and carries out the outputs.
    void drain(std::size_t i) {
        Node& node = m_nodes[i];
        while (!node.inputs.empty() && !m_failure) {
            Input<Ctx> input = std::move(node.inputs.front());
            node.inputs.pop_front();
            const std::uint64_t h = node.height;
            auto out = node.driver->process(input);
            if (m_config.record_inputs) {
                // A refused input is recorded with an empty output list, which keeps the recorded
                // sequence complete.
                node.calls.push_back(DriverCall{false, 0, input, out ? *out : std::vector<Output<Ctx>>{}});
            }
            if (!out) continue;  // another height or an outsider: the stand-ins filter these first
            for (auto& o : *out) handle_output(i, h, std::move(o));
        }
    }

    // Carries out one driver output. h is the height at which the input was processed; timers and
    // value requests carry it, so that they can be recognised as stale later.
    void handle_output(std::size_t i, std::uint64_t h, Output<Ctx> o) {
        Node& node = m_nodes[i];
        using K = Output<Ctx>::Kind;
        switch (o.kind) {
        // The driver only announces the new round. It goes back in as an input together with that
        // round's proposer.
        case K::NewRound:
            node.inputs.push_back(Input<Ctx>::new_round(h, o.round, proposer(h, o.round).address));
            note_round(h, o.round);
            return;
        case K::Propose: {
            auto sp = tc::sign(*o.proposal);
            auto m = proposal_message(sp);
            // Marked as seen before sending, so that copies relayed back by peers are dropped. The
            // node's own driver gets the proposal through the input queue instead, and its own
            // votes take the same way.
            node.seen.insert(m->key());
            broadcast(i, m);
            node.inputs.push_back(Input<Ctx>::make_proposal(sp, ct::Validity::Valid));
            return;
        }
        case K::Vote: {
            auto sv = tc::sign(*o.vote);
            auto m = vote_message(sv);
            node.seen.insert(m->key());
            broadcast(i, m);
            node.inputs.push_back(Input<Ctx>::make_vote(std::move(sv)));
            return;
        }
        case K::ScheduleTimeout:
            schedule_at(m_now + millis(m_timeouts.duration_for(*o.timeout)), EventType::Timer, i, h, Round::nil(),
                        o.timeout);
            return;
        case K::GetValue:
            // The value is ready after 0 to 99 ms (300 / 3 = 100), well inside the base propose
            // timeout of 300 ms.
            schedule_at(m_now + m_rng.below(millis(m_timeouts.propose) / 3), EventType::ValueReady, i, h, o.round);
            return;
        case K::Decide: decide(i, h, o.round, *o.proposal); return;
        }
    }

    // Round 0 needs no note, since a missing entry reads as 0.
    void note_round(std::uint64_t h, Round r) {
        auto& max = m_max_round[h];
        max = std::max<std::int64_t>(max, r.as_i64());
    }

    // Checks a decision against the simulation's global knowledge, gathers statistics and
    // evidence, stores what lagging peers will need and queues the next height. Each failed check
    // returns at once, leaving the decision unstored.
    void decide(std::size_t i, std::uint64_t h, Round decision_round, const tc::TestProposal& p) {
        Node& node = m_nodes[i];
        if (node.decided.contains(h)) return fail(fmt::format("node {} decided height {} twice", i, h));
        const auto id = p.value.id();
        // Validity: proposed at this height, by its round's proposer, Valid here.
        if (p.height != h) return fail(fmt::format("node {} decided a proposal of height {} at {}", i, p.height, h));
        // The whole tuple must match, so the right value under another round or proposer is a
        // failure too.
        if (!m_proposed.contains({h, p.round.as_i64(), id.value, p.validator_address}))
            return fail(fmt::format("node {} decided value {} that was never proposed at height {}", i, id.value, h));
        if (!(proposer(h, p.round).address == p.validator_address))
            return fail(fmt::format("node {} decided a proposal not signed by its round's proposer", i));
        if (validity_of(p.value) != ct::Validity::Valid)
            return fail(fmt::format("node {} decided value {}, which it judges Invalid", i, id.value));
        // Agreement among the honest nodes.
        auto [it, first] = m_decided_value.try_emplace(h, id.value);
        if (!first && it->second != id.value)
            return fail(fmt::format("disagreement at height {}: {} and {}", h, it->second, id.value));
        // Liveness after stabilisation.
        if (auto base = m_round_at_stabilisation.find(h); base != m_round_at_stabilisation.end()) {
            const std::int64_t bound = std::max<std::int64_t>(base->second, 0) + m_rounds_bound;
            if (decision_round.as_i64() > bound && p.round.as_i64() > bound)
                return fail(fmt::format("node {} decided height {} in round {}, more than {} rounds after stabilisation", i,
                                        h, decision_round.as_i64(), m_rounds_bound));
        }
        check_memory(i, h);

        // Read now, because the StartHeight event queued below moves the driver to another height.
        const Driver<Ctx>& d = *node.driver;
        for (const auto& [_, pairs] : d.vote_keeper().evidence().entries()) m_stats.vote_evidence += pairs.size();
        for (const auto& [_, pairs] : d.proposal_keeper().evidence().entries()) m_stats.proposal_evidence += pairs.size();
        for (const auto& [round, _] : d.vote_keeper().all_rounds())
            if (round.as_i64() > d.round().as_i64() + 1) ++m_stats.far_round_records;
        if (decision_round.as_i64() > 0) ++m_stats.late_decisions;
        if (node.synced.contains(h)) ++m_stats.synced_decisions;
        // The driver's own copy of the signed proposal comes first, then the one from a Sync
        // message. Having neither is a failure, as the decision could not be passed on.
        SP signed_proposal;
        if (const auto* e = d.proposal_and_validity_for_round_and_value(p.round, id)) {
            signed_proposal = e->first;
        } else if (auto s = node.synced.find(h); s != node.synced.end()) {
            signed_proposal = s->second;
        } else {
            return fail(fmt::format("node {} decided without holding the signed proposal", i));
        }
        CC cert;
        if (const auto* c = d.commit_certificate(p.round, id)) {
            cert = *c;
        } else {
            const auto* rec = d.vote_keeper().per_round(p.round);
            // Without a certificate in the driver, one is built from the votes recorded for the
            // proposal's round, or from an empty list if that round has no record.
            cert = CC::make(h, p.round, id, rec != nullptr ? rec->received_votes : std::vector<SV>{});
        }
        node.decided[h] = Decided{std::move(signed_proposal), std::move(cert)};
        // Queued rather than called directly, because this runs inside drain's loop. The remaining
        // outputs and inputs of this height are worked off before the node moves on at the same
        // simulated time.
        schedule_at(m_now, EventType::StartHeight, i, h + 1);
    }

    // Checks that votes for far rounds do not make the driver's records grow without limit. If the
    // highest round in use is 3, rounds 0 to 4 may have records: 3 + 2 = 5, plus one for each far
    // round a Byzantine node voted in at this height.
    void check_memory(std::size_t i, std::uint64_t h) {
        const auto& keeper = m_nodes[i].driver->vote_keeper();
        const std::size_t n = m_nodes.size();
        const std::int64_t rounds = std::max<std::int64_t>(m_max_round[h], m_byzantine_round[h]) + 2;
        const std::size_t bound = static_cast<std::size_t>(rounds) + m_far_rounds[h].size();
        if (keeper.all_rounds().size() > bound)
            return fail(fmt::format("node {} keeps {} round records at height {}, bound {}", i, keeper.all_rounds().size(),
                                    h, bound));
        for (const auto& [round, rec] : keeper.all_rounds()) {
            const std::size_t size = rec.received_votes.size();
            // One prevote and one precommit per validator gives at most 2n votes, so 8 for 4
            // validators. The capacity may be twice the size, the slack of a doubling vector, and
            // an empty record may hold one slot.
            if (size > 2 * n || rec.received_votes.capacity() > std::max<std::size_t>(1, 2 * size))
                return fail(fmt::format("node {} round {} holds {} votes in {} slots", i, round.as_i64(), size,
                                        rec.received_votes.capacity()));
        }
    }

    // Every rebroadcast period a node without a decision re-sends its latest
    // votes of its round, the round certificate that brought it there and
    // the polka behind its valid value, so that what was lost before
    // stabilisation reaches every peer after it.
    void rebroadcast(std::size_t i) {
        Node& node = m_nodes[i];
        if (node.done || node.driver->step_is_commit()) return;
        const Round r = node.driver->round();
        for (const auto* last : {&node.driver->last_prevote(), &node.driver->last_precommit()})
            if (*last && (*last)->round == r) broadcast(i, vote_message(tc::sign(**last)));
        // The round certificate shows a peer left behind the votes that moved
        // this node on.
        if (const auto& rc = node.driver->round_certificate(); rc && rc->enter_round == r) {
            auto m = std::make_shared<Message>();
            m->kind = Message::Kind::RoundCert;
            m->round_cert = rc->certificate;
            // An unchanged certificate has the same key in each period, so peers that already have
            // it drop it and only those that missed it react.
            node.seen.insert(m->key());
            broadcast(i, m);
        }
        // The polka behind this node's valid value lets a peer locked on an
        // older value follow a proposal that cites it.
        if (const auto& valid = node.driver->valid()) {
            for (const auto& c : node.driver->polka_certificates()) {
                if (c.round == valid->round && c.value_id == valid->value.id()) {
                    auto m = std::make_shared<Message>();
                    m->kind = Message::Kind::Polka;
                    m->polka = c;
                    node.seen.insert(m->key());
                    broadcast(i, m);
                    break;
                }
            }
        }
    }

    // --- receiving --------------------------------------------------------
    void receive(std::size_t i, std::size_t from, const MessagePtr& m) {
        Node& node = m_nodes[i];
        const std::uint64_t mh = m->height();
        // A peer repeating a message of a height this node has decided lags
        // behind: answer it even when the message itself is not new.
        if ((m->kind == Message::Kind::Proposal || m->kind == Message::Kind::Vote) && (node.done || mh < node.height))
            answer_lagging(i, *m);
        // Sync messages are direct replies: they are not relayed and have no key. Other kinds are
        // relayed before the height is looked at, so nodes that are done or at another height
        // still pass them on.
        if (m->kind != Message::Kind::Sync) {
            if (!node.seen.insert(m->key()).second) return;
            broadcast(i, m, from);  // relay a new message once
        }
        if (m->kind != Message::Kind::Sync && (node.done || mh < node.height)) return;
        if (mh > node.height) {
            auto& buffer = node.future[mh];
            // Keeps at most 500 messages for each of the next two heights. A node at height 3
            // stores those for 4 and 5 and drops those for 6.
            if (mh <= node.height + 2 && buffer.size() < 500) buffer.push_back(m);
            return;
        }
        dispatch(i, *m);
    }

    // Replies with the stored decision to the author of the message, who may not be the peer that
    // relayed it. It does nothing for a height this node has not decided, an unknown author, or
    // its own message coming back.
    void answer_lagging(std::size_t i, const Message& m) {
        Node& node = m_nodes[i];
        const std::uint64_t mh = m.height();
        auto d = node.decided.find(mh);
        if (d == node.decided.end()) return;
        const auto& author = m.kind == Message::Kind::Proposal ? m.proposal->message.validator_address
                                                              : m.vote->message.validator_address;
        auto who = m_index.find(author);
        if (who == m_index.end() || who->second == i) return;
        auto& last = node.sync_sent[{who->second, mh}];
        // Limits replies to one per peer and height in about 200 ms. A reply at 1000 stores 1001,
        // so the next is possible from 1201. The added one also keeps a reply at time 0 apart from
        // the 0 that means none.
        if (last != 0 && m_now < last + 200) return;
        last = m_now + 1;
        auto reply = std::make_shared<Message>();
        reply->kind = Message::Kind::Sync;
        reply->sync = SyncMsg{d->second.proposal, d->second.certificate};
        send(i, who->second, reply);
    }

    // Checks a polka certificate by rebuilding the prevote each signer must have signed, so a
    // signature for another height, round or value does not match. One unknown or repeated signer
    // or one bad signature rejects the whole certificate; without the repeat test a signer's power
    // could count twice.
    [[nodiscard]] bool polka_holds(const ct::PolkaCertificate<Ctx>& c) const {
        std::set<tc::TestAddress> signers;
        std::uint64_t power = 0;
        for (const auto& s : c.polka_signatures) {
            const auto* v = m_set.get_by_address(s.address);
            if (v == nullptr || !signers.insert(s.address).second) return false;
            const SV rebuilt{Ctx{}.new_prevote(c.height, c.round, Id::val(c.value_id), s.address), s.signature};
            if (!tc::signature_matches(rebuilt)) return false;
            power += v->voting_power;
        }
        return ct::ThresholdParams{}.quorum.is_met(power, m_set.total_voting_power());
    }

    // The same check for precommits. The certificate must also name the proposal's height, round
    // and value, otherwise a sound certificate could be paired with a different proposal.
    [[nodiscard]] bool certificate_holds(const CC& c, const tc::TestProposal& p) const {
        if (c.height != p.height || !(c.round == p.round) || !(c.value_id == p.value.id())) return false;
        std::set<tc::TestAddress> signers;
        std::uint64_t power = 0;
        for (const auto& s : c.commit_signatures) {
            const auto* v = m_set.get_by_address(s.address);
            if (v == nullptr || !signers.insert(s.address).second) return false;
            const SV rebuilt{Ctx{}.new_precommit(c.height, c.round, Id::val(c.value_id), s.address), s.signature};
            if (!tc::signature_matches(rebuilt)) return false;
            power += v->voting_power;
        }
        return ct::ThresholdParams{}.quorum.is_met(power, m_set.total_voting_power());
    }

    // The stand-in core's checks, then the driver.
    void dispatch(std::size_t i, const Message& m) {
        Node& node = m_nodes[i];
        switch (m.kind) {
        case Message::Kind::Proposal: {
            const auto& sp = *m.proposal;
            const auto& p = sp.message;
            if (m_set.get_by_address(p.validator_address) == nullptr || !tc::signature_matches(sp)) return;
            // The round is tested first, so a nil round does not reach the proposer selection.
            if (!p.round.is_defined() || !(proposer(p.height, p.round).address == p.validator_address)) return;
            // An invalid proposal is counted but still passed on with its verdict, so that the
            // driver's own handling of it is exercised. The count rises once per receiving node.
            if (validity_of(p.value) == ct::Validity::Invalid) ++m_stats.invalid_proposals;
            node.inputs.push_back(Input<Ctx>::make_proposal(sp, validity_of(p.value)));
            break;
        }
        case Message::Kind::Vote: {
            const auto& sv = *m.vote;
            if (m_set.get_by_address(sv.message.validator_address) == nullptr || !tc::signature_matches(sv)) return;
            node.inputs.push_back(Input<Ctx>::make_vote(sv));
            break;
        }
        case Message::Kind::RoundCert:
            // The core hands the certificate's votes to the driver one by one.
            for (const auto& sig : m.round_cert->round_signatures) {
                const auto& c = *m.round_cert;
                auto vote = sig.vote_type == ct::VoteType::Prevote
                                ? Ctx{}.new_prevote(c.height, c.round, sig.value_id, sig.address)
                                : Ctx{}.new_precommit(c.height, c.round, sig.value_id, sig.address);
                const SV sv{vote, sig.signature};
                // Each vote stands alone, so a bad one is skipped and the others still count,
                // unlike a polka, which is refused as a whole.
                if (m_set.get_by_address(sig.address) == nullptr || !tc::signature_matches(sv)) continue;
                node.inputs.push_back(Input<Ctx>::make_vote(sv));
            }
            break;
        case Message::Kind::Polka:
            if (!polka_holds(*m.polka)) return;
            node.inputs.push_back(Input<Ctx>::make_polka_certificate(*m.polka));
            break;
        case Message::Kind::Sync: {
            const auto& [sp, cert] = *m.sync;
            const auto& p = sp.message;
            // A node already in the commit step has its decision and must not be given a second
            // one.
            if (node.driver->step_is_commit() || !tc::signature_matches(sp)) return;
            if (!(proposer(p.height, p.round).address == p.validator_address)) return;
            if (validity_of(p.value) != ct::Validity::Valid || !certificate_holds(cert, p)) return;
            // Stored before the inputs are processed, since decide may look it up during the drain
            // below.
            node.synced[p.height] = sp;
            node.inputs.push_back(Input<Ctx>::make_commit_certificate(cert));
            // The certificate goes first, as it may be enough for the driver to decide. Only if
            // the node is still undecided at this height does the proposal follow as a sync
            // decision; sending both outright could decide the height twice.
            drain(i);
            if (node.height == p.height && !node.driver->step_is_commit())
                node.inputs.push_back(Input<Ctx>::sync_decision(p));
            break;
        }
        }
        drain(i);
    }

    // --- byzantine members -------------------------------------------------
    void byzantine_observe(std::size_t i, const Message& m) {
        Node& node = m_nodes[i];
        if (m.kind != Message::Kind::Proposal && m.kind != Message::Kind::Vote) return;
        const std::uint64_t h = m.height();
        const Round r = m.kind == Message::Kind::Proposal ? m.proposal->message.round : m.vote->message.round;
        if (!r.is_defined() || r.as_u32() > 1000) return;
        if (h > node.seen_height) {
            node.seen_height = h;
            node.seen_round = r.as_u32();
        } else if (h == node.seen_height) {
            node.seen_round = std::max(node.seen_round, r.as_u32());
        }
        // Shared by all Byzantine nodes, so a value shown to one of them is known to the others.
        if (m.kind == Message::Kind::Proposal) m_seen_values[{h, r.as_u32()}].insert(m.proposal->message.value.value_id);
    }

    // Puts each peer in one of two halves, independent of the sender, so equivocators agree on the
    // split. At height 1, round 0, even-numbered peers are in group 1 and odd ones in group 0; the
    // next round swaps them.
    [[nodiscard]] static std::size_t split_group(std::size_t to, std::uint64_t h, std::uint32_t r) {
        return static_cast<std::size_t>((to + h + r) % 2);
    }

    // Acts for the highest round seen and the one after it: a proposer that
    // waited to see its own round would be too late, since honest nodes
    // say nothing in a round until its proposal or its propose timeout.
    void byzantine_act(std::size_t i) {
        const std::uint32_t seen = m_nodes[i].seen_round;
        byzantine_act_in(i, seen);
        byzantine_act_in(i, seen + 1);
    }

    // Plays one Byzantine role in one round of the newest height seen. It runs again for the same
    // round on later ticks, so the sets acted and voted decide what is not repeated; far-round
    // votes are sent on each call.
    void byzantine_act_in(std::size_t i, std::uint32_t r) {
        Node& node = m_nodes[i];
        const std::uint64_t h = node.seen_height;
        // Noted so that check_memory allows for the records these rounds create at honest nodes,
        // even when no honest node has got that far.
        auto& byz_round = m_byzantine_round[h];
        byz_round = std::max<std::int64_t>(byz_round, r);
        const Round round = Round::some(r);
        const bool first = node.acted.insert({h, r}).second;
        const std::size_t n = m_nodes.size();
        if (first && proposer(h, round).address == node.address) {
            const bool invalid = node.behaviour == Behaviour::InvalidProposer;
            auto p1 = tc::sign(tc::TestProposal{h, round, {value_id(h, r, i, 0, invalid), 8}, Round::nil(), node.address});
            auto m1 = proposal_message(p1);
            // An equivocating proposer signs two valid proposals for the same round, differing
            // only in the variant bit, and shows each peer one of them directly. Relaying may
            // still bring a peer the other.
            if (node.behaviour == Behaviour::Equivocate) {
                auto p2 = tc::sign(tc::TestProposal{h, round, {value_id(h, r, i, 1, false), 8}, Round::nil(), node.address});
                auto m2 = proposal_message(p2);
                for (std::size_t to = 0; to < n; ++to)
                    if (to != i) send(i, to, split_group(to, h, r) == 0 ? m1 : m2);
            } else {
                broadcast(i, m1);
            }
        }
        auto values_here = [&](std::uint32_t at) {
            std::vector<tc::TestValueId> out;
            if (auto it = m_seen_values.find({h, at}); it != m_seen_values.end()) out.assign(it->second.begin(), it->second.end());
            return out;
        };
        // Mostly a proposed value, so that honest peers see different
        // halves of a split vote; sometimes nil or a value nobody proposed.
        auto random_target = [&](const std::vector<tc::TestValueId>& values) {
            // With known values, picks 0 to 5 take one of them, 6 and 7 give nil, and 8 and 9
            // invent one. Without known values, 0 to 7 all give nil.
            const auto pick = m_rng.below(10);
            if (!values.empty() && pick < 6) return Id::val(values[m_rng.below(values.size())]);
            if (pick < 8) return Id::nil();
            return Id::val(tc::TestValueId{FAR | m_rng.next()});
        };
        switch (node.behaviour) {
        case Behaviour::Equivocate: {
            const auto values = values_here(r);
            // The number of known values is part of the key, so the node votes again when another
            // value turns up, but not on each tick.
            if (!node.voted.insert({h, r, values.size()}).second) return;
            // Every equivocator splits the peers the same way and backs, in
            // each half, the value that half was shown, so that both halves
            // may see a quorum for different values.
            for (auto typ : {ct::VoteType::Prevote, ct::VoteType::Precommit}) {
                for (std::size_t to = 0; to < n; ++to) {
                    if (to == i) continue;
                    Id target = random_target(values);
                    // The random target above is drawn first in any case. Once two values are
                    // known, it is replaced by the value of the peer's group in 8 out of 10 cases.
                    if (values.size() >= 2 && m_rng.below(10) < 8)
                        target = Id::val(values[split_group(to, h, r) % values.size()]);
                    auto sv = tc::sign(tc::TestVote{typ, h, round, target, node.address, std::nullopt});
                    send(i, to, vote_message(std::move(sv)));
                }
            }
            return;
        }
        case Behaviour::FarRounds: {
            // Lies at least two rounds ahead: from round 0 it is 2 to 1001. It goes into
            // m_far_rounds before the vote is sent, so that check_memory can allow for its record.
            const std::uint32_t far = r + 2 + static_cast<std::uint32_t>(m_rng.below(1000));
            m_far_rounds[h].insert(far);
            auto typ = m_rng.below(2) == 0 ? ct::VoteType::Prevote : ct::VoteType::Precommit;
            auto sv = tc::sign(tc::TestVote{typ, h, Round::some(far), random_target({}), node.address, std::nullopt});
            broadcast(i, vote_message(std::move(sv)));
            return;
        }
        case Behaviour::InvalidProposer: {
            // One pair of nil votes per round is enough; later ticks add nothing.
            if (!first) return;
            // Votes for nothing useful: nil in both steps.
            for (auto typ : {ct::VoteType::Prevote, ct::VoteType::Precommit})
                broadcast(i, vote_message(tc::sign(tc::TestVote{typ, h, round, Id::nil(), node.address, std::nullopt})));
            return;
        }
        // Neither role gets a tick; the cases complete the switch.
        case Behaviour::Honest:
        case Behaviour::Silent: return;
        }
    }

    SimConfig m_config;
    Rng m_rng;
    tc::TestValidatorSet m_set;
    std::uint32_t m_rounds_bound;
    ct::LinearTimeouts m_timeouts;
    std::vector<Node> m_nodes;
    std::map<tc::TestAddress, std::size_t> m_index;
    std::priority_queue<Event, std::vector<Event>, Later> m_queue;
    std::uint64_t m_now = 0;
    std::uint64_t m_seq = 0;
    std::uint64_t m_events = 0;
    std::optional<std::string> m_failure;
    SimStats m_stats;
    // Every proposal made in the run, honest or Byzantine, as (height, round, value, proposer).
    std::set<std::tuple<std::uint64_t, std::int64_t, std::uint64_t, tc::TestAddress>> m_proposed;
    // The value decided first at each height, for the agreement check.
    std::map<std::uint64_t, std::uint64_t> m_decided_value;
    std::map<std::uint64_t, std::int64_t> m_round_at_stabilisation;
    // The highest round an honest driver announced at each height, taken over all honest nodes.
    std::map<std::uint64_t, std::int64_t> m_max_round;
    std::map<std::uint64_t, std::int64_t> m_byzantine_round;
    std::map<std::uint64_t, std::set<std::uint32_t>> m_far_rounds;
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::set<tc::TestValueId>> m_seen_values;
};

// Writes the setup as one line, with each validator as index:behaviour(power), for example
// 0:honest(1). NAMES is indexed by the number of the behaviour, so its order has to follow the
// enumeration.
std::string describe(const SimConfig& c) {
    std::string out = fmt::format("seed {} stabilisation {} ms; validators:", c.seed, c.stabilisation_ms);
    static constexpr const char* NAMES[] = {"honest", "silent", "equivocate", "far-rounds", "invalid-proposer"};
    for (std::size_t i = 0; i < c.powers.size(); ++i)
        out += fmt::format(" {}:{}({})", i, NAMES[static_cast<int>(c.behaviours[i])], c.powers[i]);
    return out;
}

}  // namespace

// Derives a configuration from the seed alone, so a seed and a validator count are enough to
// repeat it. The seed is altered first to give this generator another stream than the simulation's
// own, which starts from the plain seed.
SimConfig random_config(std::uint64_t seed, std::size_t validators) {
    Rng rng{seed ^ 0x5EEDULL};
    SimConfig c;
    c.seed = seed;
    // Enough heights that every member proposes the first round of one.
    c.heights = validators;
    if (validators == 10) {
        c.powers = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    } else {
        c.powers.assign(validators, 1);
    }
    c.behaviours.assign(validators, Behaviour::Honest);
    std::uint64_t total = 0;
    for (auto p : c.powers) total += p;
    // Byzantine members, in a random order, while their power stays below a third.
    std::vector<std::size_t> order(validators);
    for (std::size_t i = 0; i < validators; ++i) order[i] = i;
    // Fisher-Yates shuffle: each position, from the last down, is swapped with a random one not
    // above it.
    for (std::size_t i = validators; i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
    std::uint64_t byzantine = 0;
    const std::size_t wanted = rng.below(validators);
    std::size_t chosen = 0;
    for (std::size_t idx : order) {
        if (chosen >= wanted) break;
        // Keeps Byzantine power strictly below a third. With powers 10 to 1 the total is 55, so up
        // to 18 fits (54 < 55): after 10, a 9 is passed over but an 8 is taken. It continues
        // instead of stopping because a lighter member may still fit. Four equal members allow
        // one.
        if ((byzantine + c.powers[idx]) * 3 >= total) continue;
        byzantine += c.powers[idx];
        // Draws 1 to 4, which skips Honest at 0. A new behaviour needs this range and NAMES
        // widened.
        c.behaviours[idx] = static_cast<Behaviour>(1 + rng.below(4));
        ++chosen;
    }
    // Stabilisation falls between 0 and 7999 ms, with up to 39 percent of messages lost and 29
    // percent duplicated before it. At 0 the network is well behaved from the start.
    c.stabilisation_ms = rng.below(8'000);
    c.loss_percent = static_cast<std::uint32_t>(rng.below(40));
    c.duplicate_percent = static_cast<std::uint32_t>(rng.below(30));
    return c;
}

// Each call builds a fresh simulation, so runs share no state. The description is attached whether
// or not the run failed.
SimResult run_simulation(const SimConfig& config) {
    Simulation sim(config);
    SimResult r = sim.run();
    r.describe = describe(config);
    return r;
}

}  // namespace qor_rarodadezuva_core_driver::testing
