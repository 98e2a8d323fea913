// One consensus actor (real core, real Ed25519 keys, a real log on disk)
// driven by hand as the other validators of a small set: the late
// precommit of a decision is durably in the log before it leaves; a node
// that entered a round through a round certificate and locked there is
// killed, replays its log, and signs nothing against what it signed
// before (the precommit timeout ending round 0 writes the vote summary,
// inside the "consensus" span of that height and round); both ways out of
// the wait for value sync before a replay; a corrupted log that stalls the
// actor for good, after which it answers nothing and drops what arrives.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "net_harness.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

using namespace engine_test;
using W = ew::Msg<Ctx>;
using Dump = ec::StateDump<Ctx>;
using SignedVote = ct::SignedVote<Ctx>;
using SignedProposal = ct::SignedProposal<Ctx>;
using namespace std::chrono_literals;

template <class F>
bool eventually(F done) {
    return engine_test::eventually(std::move(done), 10s);
}

ed::PrivateKey key(std::size_t b) { return seeded_key(static_cast<std::uint8_t>(0x70 + b)); }
PeerId peer() { return peer_id(0x33); }
std::string text(const Vote& v) {
    return fmt::format("{} r{} {} by {}", v.typ == VoteType::Prevote ? "prevote" : "precommit", v.round.as_i64(),
                       ct::debug_string(v.value), tessaril::hex::encode(v.validator_address.bytes));
}
std::string text(const SignedConsensusMsg& m) {
    if (const auto* v = m.as_vote()) return text(v->message);
    const auto& p = m.as_proposal()->message;
    return fmt::format("proposal r{} {} pol {} by {}", p.round.as_i64(), tessaril::hex::encode(p.value.value_id.bytes),
                       p.pol_round.as_i64(), tessaril::hex::encode(p.validator_address.bytes));
}

// What reached the log and the network, in one order.
struct Trace {
    std::mutex mu;
    std::vector<std::string> steps;
    std::vector<SignedConsensusMsg> published;
    std::map<std::int64_t, Address> proposers;
    std::optional<en::Subscriber<Ctx>> subscriber;
    std::vector<ct::CommitCertificate<Ctx>> decided;

    void add(std::string s) {
        std::lock_guard l(mu);
        steps.push_back(std::move(s));
    }
    long index(const std::string& s) {
        std::lock_guard l(mu);
        auto it = std::find(steps.begin(), steps.end(), s);
        return it == steps.end() ? -1 : it - steps.begin();
    }
    bool published_one(const std::function<bool(const SignedConsensusMsg&)>& f) {
        std::lock_guard l(mu);
        return std::any_of(published.begin(), published.end(), f);
    }
};

// Passes every message on to the real log, noting appends and flushes.
struct TracingWal final : actor::Actor<W> {
    TracingWal(std::shared_ptr<Trace> t, actor::ActorRef<W> real) : t(std::move(t)), real(std::move(real)) {}
    std::optional<ActorResult> handle_now(const actor::ActorRef<W>&, W& m) override {
        if (const auto* a = std::get_if<W::Append>(&m.msg)) {
            if (const auto* s = std::get_if<0>(&a->entry.entry)) t->add("append " + text(*s));
        } else if (std::holds_alternative<W::Flush>(m.msg)) {
            t->add("flush");
        }
        (void)real.send(std::move(m));
        return ActorResult{};
    }
    rt::Task<ActorResult> handle(actor::ActorRef<W>, W) override { co_return ActorResult{}; }
    std::shared_ptr<Trace> t;
    actor::ActorRef<W> real;
};

struct TraceNetwork final : NetworkDouble {
    explicit TraceNetwork(std::shared_ptr<Trace> t) : t(std::move(t)) {}
    void subscribe(const en::Subscriber<Ctx>& s) override {
        {
            std::lock_guard l(t->mu);
            t->subscriber = s;
        }
        s.send(listening_event());
    }
    void publish(const SignedConsensusMsg& m) override {
        t->add("publish " + text(m));
        std::lock_guard l(t->mu);
        t->published.push_back(m);
    }
    void publish_liveness(const cc::LivenessMsg<Ctx>& m) override {
        if (const auto* v = std::get_if<0>(&m.msg)) {
            t->add("republish " + text(v->message));
            std::lock_guard g(t->mu);
            t->published.push_back(SignedConsensusMsg::vote(*v));
        }
    }
    std::shared_ptr<Trace> t;
};

// Starts height 1, proposes the value fixed by height and round, records
// each round's proposer and the decision, and never moves on.
struct TraceHost final : HostDouble {
    TraceHost(std::shared_ptr<Trace> t, ec::HeightParams<Ctx> params) : t(std::move(t)), params(std::move(params)) {}
    void ready(Host::ConsensusReady& v) override { (void)std::move(v.reply).send({Height(1), params}); }
    void started_round(const Host::StartedRound& v) override {
        std::lock_guard l(t->mu);
        t->proposers[v.round.as_i64()] = v.proposer;
    }
    void decided(const ct::CommitCertificate<Ctx>& c) override {
        std::lock_guard l(t->mu);
        t->decided.push_back(c);
    }
    std::shared_ptr<Trace> t;
    ec::HeightParams<Ctx> params;
};

// Validator 0 runs as a consensus actor; the test speaks for the others.
struct OneNode {
    rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
    tessaril::testing::ScratchDir dir{"consensus-mends"};
    std::shared_ptr<Trace> trace = std::make_shared<Trace>();
    std::vector<ed::PrivateKey> keys;
    std::vector<Address> addrs;
    ec::HeightParams<Ctx> params;
    qor_rarodadezuva_metrics::SharedRegistry registry;
    std::optional<actor::Spawned<W>> real_wal;
    std::optional<actor::Spawned<W>> wal;
    std::optional<actor::Spawned<Net>> net;
    std::optional<actor::Spawned<Host>> host;
    std::optional<actor::Spawned<CMsg>> consensus;
    ec::ConsensusConfig config;
    bool signs = true;  // false: a validator's address without a signer

    explicit OneNode(const std::vector<std::uint64_t>& powers) : params{make_set(powers), timeouts(), std::nullopt} {}
    ~OneNode() { stop(); }

    validator_set::ValidatorSet make_set(const std::vector<std::uint64_t>& powers) {
        for (std::size_t i = 0; i < powers.size(); ++i) {
            keys.push_back(key(i));
            addrs.push_back(Address::from_public_key(keys.back().public_key()));
        }
        return validators_of(keys, powers);
    }
    // Long enough that no timeout interferes with the scripted steps,
    // except the propose and precommit timeouts where a step waits for them.
    static ct::LinearTimeouts timeouts() {
        ct::LinearTimeouts t;
        t.propose = ct::Duration::from_millis(100);
        t.prevote = ct::Duration::from_secs(30);
        t.precommit = ct::Duration::from_millis(50);
        t.rebroadcast = ct::Duration::from_secs(30);
        return t;
    }

    void start() {
        real_wal.emplace(open_wal(runtime, dir.path() / "node.wal"));
        wal.emplace(spawn_actor<W>(runtime, std::make_unique<TracingWal>(trace, real_wal->ref)));
        net.emplace(spawn_actor<Net>(runtime, std::make_unique<TraceNetwork>(trace)));
        host.emplace(spawn_actor<Host>(runtime, std::make_unique<TraceHost>(trace, params)));
        auto args = consensus_args(runtime, keys[0], net->ref, host->ref, wal->ref, registry, config);
        if (!signs) args.signer.reset();
        consensus.emplace(spawn_consensus(runtime, std::move(args)));
    }

    void join(rt::JoinHandle<void> h) { engine_test::join(runtime, std::move(h)); }
    // Kills the actors; the log file stays.
    void stop() {
        {
            std::lock_guard l(trace->mu);
            trace->subscriber.reset();
        }
        if (consensus) {
            consensus->ref.kill();
            join(std::move(consensus->handle));
            consensus.reset();
        }
        for (auto* a : {&wal, &real_wal}) {
            if (!*a) continue;
            (*a)->ref.stop();
            join(std::move((*a)->handle));
            a->reset();
        }
        if (net) {
            net->ref.kill();
            net.reset();
        }
        if (host) {
            host->ref.kill();
            host.reset();
        }
    }

    void send(Event ev) {
        std::lock_guard l(trace->mu);
        ASSERT_TRUE(trace->subscriber);
        trace->subscriber->send(std::move(ev));
    }
    SignedVote vote(std::size_t who, VoteType t, std::uint32_t round, std::optional<Value> v) {
        Vote vote{t, Height(1), Round::some(round), v ? NilOrVal<ValueId>::val(v->id()) : NilOrVal<ValueId>::nil(),
                  addrs[who], std::nullopt};
        signing::Ed25519Signer signer(keys[who]);
        return std::move(runtime.block_on(signer.sign_vote(vote))).value().value();
    }
    SignedProposal proposal(std::size_t who, std::uint32_t round, const Value& v) {
        signing::Ed25519Signer signer(keys[who]);
        Proposal p{Height(1), Round::some(round), v, Round::nil(), addrs[who]};
        return std::move(runtime.block_on(signer.sign_proposal(p))).value().value();
    }
    std::size_t index_of(const Address& a) const {
        return static_cast<std::size_t>(std::find(addrs.begin(), addrs.end(), a) - addrs.begin());
    }
    std::optional<Address> proposer(std::int64_t round) {
        std::optional<Address> p;
        eventually([&] {
            std::lock_guard l(trace->mu);
            if (auto it = trace->proposers.find(round); it != trace->proposers.end()) p = it->second;
            return p.has_value();
        });
        return p;
    }
    // Makes the round's proposal reach the node (it proposes itself when it
    // is the proposer); the value proposed.
    Value propose(std::uint32_t round) {
        const auto p = proposer(round);
        EXPECT_TRUE(p);
        const Value v = value_for(Height(1), Round::some(round));
        if (p && *p != addrs[0]) send(Event{Event::Proposal{peer(), proposal(index_of(*p), round, v)}});
        return v;
    }
    bool own_vote_published(VoteType t, std::uint32_t round) {
        return eventually([&] {
            return trace->published_one([&](const SignedConsensusMsg& m) {
                const auto* v = m.as_vote();
                return v && v->message.validator_address == addrs[0] && v->message.typ == t &&
                       v->message.round == Round::some(round);
            });
        });
    }
    std::optional<Dump> dump() {
        auto ref = consensus->ref;
        auto r = runtime.block_on([](actor::ActorRef<CMsg> ref) -> rt::Task<std::optional<Dump>> {
            auto got = co_await actor::call<std::optional<Dump>>(
                ref, [](actor::ReplyPort<std::optional<Dump>> port) { return CMsg{CMsg::DumpState{std::move(port)}}; });
            if (!got || !*got) co_return std::nullopt;
            co_return std::move(**got);
        }(ref));
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    // No two own messages of one round and kind with different contents.
    void expect_no_conflicting_own_signature() {
        std::lock_guard l(trace->mu);
        std::map<std::pair<std::int64_t, int>, std::string> seen;
        for (const auto& m : trace->published) {
            std::pair<std::int64_t, int> k;
            std::string val;
            if (const auto* v = m.as_vote()) {
                if (v->message.validator_address != addrs[0]) continue;
                k = {v->message.round.as_i64(), v->message.typ == VoteType::Prevote ? 0 : 1};
                val = ct::debug_string(v->message.value);
            } else {
                const auto& p = m.as_proposal()->message;
                if (p.validator_address != addrs[0]) continue;
                k = {p.round.as_i64(), 2};
                val = text(m);
            }
            auto [it, fresh] = seen.emplace(k, val);
            EXPECT_TRUE(fresh || it->second == val) << "round " << k.first << ": " << it->second << " / " << val;
        }
    }
};

// The others' precommits decide the height before this node precommitted:
// the core signs a late precommit, which reaches the log, is flushed, and
// only then leaves; a restart reads it back.
TEST(Mends, TheLatePrecommitIsInTheLogBeforeItLeaves) {
    log_capture().clear();
    OneNode n({1, 1, 1, 1});
    n.start();
    const Value v = n.propose(0);
    ASSERT_TRUE(n.own_vote_published(VoteType::Prevote, 0));
    for (std::size_t who : {1u, 2u, 3u}) n.send(Event{Event::Vote{peer(), n.vote(who, VoteType::Precommit, 0, v)}});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(n.trace->mu);
        return !n.trace->decided.empty();
    }));
    ASSERT_TRUE(record("Late precommit for the decided value"));
    const auto own = text(n.vote(0, VoteType::Precommit, 0, v).message);
    const long appended = n.trace->index("append " + own);
    const long published = n.trace->index("publish " + own);
    ASSERT_GE(appended, 0);
    ASSERT_GT(published, appended);
    {
        std::lock_guard l(n.trace->mu);
        const auto flush = std::find(n.trace->steps.begin() + appended, n.trace->steps.end(), "flush") - n.trace->steps.begin();
        EXPECT_LT(flush, published) << "published before a flush";
        EXPECT_EQ(std::count(n.trace->steps.begin(), n.trace->steps.end(), "append " + own), 1);
    }
    n.stop();

    // What a restart reads back.
    auto wal = open_wal(n.runtime, n.dir.path() / "node.wal");
    auto entries = n.runtime.block_on([](actor::ActorRef<W> ref) -> rt::Task<std::vector<std::string>> {
        auto r = co_await actor::call<ew::ReplayReply<Ctx>>(
            ref, [](actor::ReplyPort<ew::ReplayReply<Ctx>> port) { return W{W::StartedHeight{Height(1), std::move(port)}}; });
        std::vector<std::string> out;
        if (r && *r)
            for (const auto& e : r->value())
                if (e)
                    if (const auto* m = std::get_if<0>(&e->entry)) out.push_back(text(*m));
        co_return out;
    }(wal.ref));
    ASSERT_TRUE(entries);
    EXPECT_NE(std::find(entries->begin(), entries->end(), own), entries->end());
    wal.ref.stop();
    n.join(std::move(wal.handle));
}

// Round 0 ends through a precommit round certificate (nil), the node moves
// to round 1, prevotes and precommits the proposal there, locked by the
// others' prevotes; killed, it replays its log and comes back to round 1
// locked on the same value, having signed nothing against its first run.
TEST(Mends, ALockTakenAfterARoundCertificateReplaysWithoutAConflictingSignature) {
    log_capture().clear();
    OneNode n({1, 1, 1, 1});
    n.start();
    // Round 0: no proposal; the propose timeout makes the node prevote nil
    // unless it proposed itself.
    (void)n.proposer(0);
    ASSERT_TRUE(n.own_vote_published(VoteType::Prevote, 0));
    std::vector<SignedVote> precommits;
    for (std::size_t who : {1u, 2u, 3u}) precommits.push_back(n.vote(who, VoteType::Precommit, 0, std::nullopt));
    n.send(Event{Event::RoundCertificate{
        peer(), ct::RoundCertificate<Ctx>::new_from_votes(Height(1), Round::some(0), ct::RoundCertificateType::Precommit,
                                                           precommits)}});
    // The precommit timeout that ends round 0 writes the round's summary:
    // our nil prevote, the certificate's three nil precommits.
    ASSERT_TRUE(eventually([] { return record("Total weight of precommits: 3").has_value(); }));
    {
        std::vector<std::string> summary;
        bool after = false;
        for (const auto& r : log_capture().records()) {
            if (r.message == "Timeout elapsed" && field(r, "step") == "Precommit") {
                after = true;
                EXPECT_EQ(r.spans, std::vector<std::string>{"consensus"});
                EXPECT_NE(r.line.find("height=1"), std::string::npos) << r.line;
                EXPECT_NE(r.line.find("round=0"), std::string::npos) << r.line;
                continue;
            }
            if (after && r.target == ec::TARGET && summary.size() < 8) summary.push_back(r.message);
        }
        EXPECT_EQ(summary, (std::vector<std::string>{
                               "Number of validators having voted: 4 / 4", "Total voting power of validators: 4",
                               "Voting power required: 3", "Total voting power of validators having voted: 4",
                               "Total voting power of validators having prevoted nil: 1",
                               "Total voting power of validators having precommited nil: 3", "Total weight of prevotes: 1",
                               "Total weight of precommits: 3"}));
    }
    const Value v = n.propose(1);
    if (!n.own_vote_published(VoteType::Prevote, 1)) {
        for (const auto& r : log_capture().records()) std::cerr << r.target << " " << r.message << "\n";
        FAIL();
    }
    for (std::size_t who : {1u, 2u}) n.send(Event{Event::Vote{peer(), n.vote(who, VoteType::Prevote, 1, v)}});
    ASSERT_TRUE(n.own_vote_published(VoteType::Precommit, 1));
    const auto first = n.dump();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->round_state.round, Round::some(1));
    ASSERT_TRUE(first->round_state.locked);

    n.stop();
    n.start();
    const auto replayed = n.dump();
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->round_state.round, Round::some(1));
    EXPECT_EQ(replayed->round_state.locked, first->round_state.locked);
    EXPECT_EQ(replayed->round_state.valid, first->round_state.valid);
    std::this_thread::sleep_for(300ms);  // a propose timeout of the replay's rounds
    n.expect_no_conflicting_own_signature();
    EXPECT_FALSE(record(ec::CRITICAL));
}

// A first run that prevoted at height 1, so the log holds entries for it.
void first_run(OneNode& n) {
    n.start();
    (void)n.propose(0);
    ASSERT_TRUE(n.own_vote_published(VoteType::Prevote, 0));
    n.stop();
}

// With a replay delay the restarted node waits for value sync before
// replaying: the delay elapsing replays the log; a decision committed for
// the height (value sync applied its certificate) ends the wait without one.
TEST(WalWait, TheDelayElapsingReplaysTheLogAndACommittedDecisionSkipsIt) {
    for (const bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "decision committed" : "delay elapsed");
        log_capture().clear();
        OneNode n({1, 1, 1, 1});
        first_run(n);
        n.config.wal_replay_delay = committed ? rt::Duration(std::chrono::seconds(30)) : rt::Duration(std::chrono::milliseconds(150));
        n.start();
        ASSERT_TRUE(eventually([] { return record("Deferring WAL replay to wait for sync").has_value(); }));
        EXPECT_FALSE(record("Replaying buffered messages"));
        if (committed) (void)n.consensus->ref.send(CMsg{CMsg::DecisionCommitted{Height(1)}});
        const auto d = n.dump();  // held until the wait ends
        ASSERT_TRUE(d);
        if (committed) {
            EXPECT_TRUE(record("Sync certificate applied; transitioning out of WaitingForSync"));
            EXPECT_FALSE(record("WAL replay delay elapsed without consensus reaching a decision, replaying WAL"));
            for (const auto& r : log_capture().records())
                EXPECT_FALSE(r.message.starts_with("Replaying ") && r.message.ends_with(" WAL entries")) << r.message;
        } else {
            EXPECT_TRUE(record("WAL replay delay elapsed without consensus reaching a decision, replaying WAL"));
            EXPECT_TRUE(d->last_prevote);  // the first run's prevote, replayed
        }
        std::vector<std::string> phases;
        for (const auto& r : log_capture().records())
            if (r.message == "Phase transition") phases.push_back(field(r, "prev") + "->" + field(r, "new"));
        const auto& tail = committed ? std::vector<std::string>{"Ready->WaitingForSync", "WaitingForSync->Running"}
                                     : std::vector<std::string>{"Ready->WaitingForSync", "WaitingForSync->Recovering",
                                                                "Recovering->Running"};
        ASSERT_GE(phases.size(), tail.size());
        EXPECT_EQ(std::vector<std::string>(phases.end() - static_cast<long>(tail.size()), phases.end()), tail);
    }
}

// A restarted node without a signer waits for value sync; a proposal
// buffered meanwhile asks it to sign a prevote once the sync certificate
// ends the wait. Signing without a signer is a bug of the node, and the
// fault stops the actor there as on every other path.
TEST(WalWait, AnInternalFaultWhileReplayingTheBufferStopsTheActor) {
    log_capture().clear();
    OneNode n({1, 1, 1, 1});
    first_run(n);
    const auto p = n.proposer(0);
    ASSERT_TRUE(p);
    ASSERT_NE(*p, n.addrs[0]) << "the test needs another proposer at round 0";
    n.config.wal_replay_delay = rt::Duration(std::chrono::seconds(30));
    n.signs = false;
    n.start();
    ASSERT_TRUE(eventually([] { return record("Deferring WAL replay to wait for sync").has_value(); }));
    (void)n.propose(0);
    (void)n.consensus->ref.send(CMsg{CMsg::DecisionCommitted{Height(1)}});
    ASSERT_TRUE(eventually([] { return record("Sync certificate applied; transitioning out of WaitingForSync").has_value(); }));
    EXPECT_TRUE(eventually([&] { return n.consensus->handle.is_finished(); }));
    EXPECT_TRUE(record("Replaying buffered messages"));
}

// A log whose last entry fails its checksum: the replay stops there, the
// actor stalls for good, answers nothing more and drops a flood of votes
// unread; it stays alive, and nothing more leaves it.
TEST(WalReplay, ACorruptedEntryStallsTheActorWhichThenDropsWhatArrives) {
    log_capture().clear();
    OneNode n({1, 1, 1, 1});
    first_run(n);
    {
        std::fstream file(n.dir.path() / "node.wal", std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(-1, std::ios::end);
        char last = 0;
        file.read(&last, 1);
        file.seekp(-1, std::ios::end);
        last = static_cast<char>(last ^ 0x5a);
        file.write(&last, 1);
    }
    n.start();
    ASSERT_TRUE(eventually([] { return record(ec::CRITICAL).has_value(); }));
    // What the actor sent before it stalled may still wait in the network
    // double's mailbox: a request it drops unanswered comes back only after
    // those have reached the trace.
    (void)n.runtime.block_on([](actor::ActorRef<Net> ref) -> rt::Task<void> {
        (void)co_await actor::call<std::optional<en::NetworkStateDump>>(
            ref, [](actor::ReplyPort<std::optional<en::NetworkStateDump>> port) { return Net{Net::DumpState{std::move(port)}}; });
    }(n.net->ref));
    const auto published_before = [&] {  // what the replay re-derived before the bad entry may leave
        std::lock_guard l(n.trace->mu);
        return n.trace->published.size();
    }();
    EXPECT_TRUE(record("Consensus may be in an inconsistent state after WAL replay failure"));
    const auto records = log_capture().records();  // a copy: every call makes a new one
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
        return r.message.starts_with("Corrupted WAL entry encountered: ");
    }));
    const auto v = n.vote(1, VoteType::Prevote, 0, value_for(Height(1), Round::some(0)));
    for (int i = 0; i < 20000; ++i) n.send(Event{Event::Vote{peer(), v}});
    EXPECT_FALSE(n.dump());  // its reply port closes unanswered
    EXPECT_FALSE(n.consensus->handle.is_finished());
    std::lock_guard l(n.trace->mu);
    EXPECT_EQ(n.trace->published.size(), published_before);
}

}  // namespace
