// Consensus actors with real Ed25519 keys and real write-ahead logs on disk,
// over a simulated network and test hosts: phases and buffering before the
// first height, a net of four deciding several heights, and a validator
// killed mid-height and restarted on the same log that never signs two
// conflicting messages.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "net_harness.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/testing/seed.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;

PeerId peer(std::uint8_t n) { return peer_id(n); }
ed::PrivateKey key(std::uint8_t b) { return seeded_key(static_cast<std::uint8_t>(b + 1)); }

// Every signed message any node publishes, and every decision.
struct World {
    std::mutex mu;
    std::vector<SignedConsensusMsg> signed_msgs;
    std::map<std::uint64_t, std::set<ValueId>> decided;  // height -> values
    std::map<std::size_t, std::uint64_t> highest;         // node -> highest decided height
    std::vector<std::optional<en::Subscriber<Ctx>>> subscribers;
    std::vector<bool> down;
    std::mt19937_64 rng{1};
    bool open = false;
    std::optional<std::uint64_t> restart_height;  // each node's host answers its first finalization with a restart
    std::set<std::size_t> restarted;
    std::map<std::uint64_t, std::set<ValueId>> redecided;  // height -> values decided after its restart
    // For the stand-in of value sync: each height's certificate, and when
    // each node last moved to a higher height.
    Codec codec;
    std::map<std::uint64_t, ct::CommitCertificate<Ctx>> certificates;
    std::vector<std::chrono::steady_clock::time_point> moved;

    static Event listening() { return listening_event(); }
    void open_net(std::size_t n) {
        for (;;) {
            std::lock_guard l(mu);
            std::size_t ready = 0;
            for (const auto& s : subscribers) ready += s ? 1 : 0;
            if (ready < n) continue;
            open = true;
            for (auto& s : subscribers) s->send(listening());
            return;
        }
    }
    double drop = 0.0;

    void deliver(std::size_t from, Event ev) {
        std::lock_guard l(mu);
        for (std::size_t i = 0; i < subscribers.size(); ++i) {
            if (i == from || !subscribers[i] || down[i]) continue;
            if (drop > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < drop) continue;
            subscribers[i]->send(ev);
        }
    }
};

// The network actor of one node: publishes to every other node.
struct SimNetwork final : NetworkDouble {
    SimNetwork(std::shared_ptr<World> w, std::size_t me) : w(std::move(w)), me(me) {}
    void subscribe(const en::Subscriber<Ctx>& s) override {
        // The listen address is announced once the whole net is up, so no
        // node misses the first height's messages.
        std::lock_guard l(w->mu);
        w->subscribers[me] = s;
        if (w->open) s.send(World::listening());
    }
    void publish(const SignedConsensusMsg& m) override {
        {
            std::lock_guard l(w->mu);
            w->signed_msgs.push_back(m);
        }
        if (const auto* v = m.as_vote())
            w->deliver(me, Event{Event::Vote{peer(static_cast<std::uint8_t>(me)), *v}});
        else
            w->deliver(me, Event{Event::Proposal{peer(static_cast<std::uint8_t>(me)), *m.as_proposal()}});
    }
    void publish_liveness(const cc::LivenessMsg<Ctx>& m) override {
        const auto from = peer(static_cast<std::uint8_t>(me));
        if (const auto* v = std::get_if<0>(&m.msg)) {
            {
                std::lock_guard g(w->mu);
                w->signed_msgs.push_back(SignedConsensusMsg::vote(*v));
            }
            w->deliver(me, Event{Event::Vote{from, *v}});
        } else if (const auto* c = std::get_if<1>(&m.msg)) {
            w->deliver(me, Event{Event::PolkaCertificate{from, *c}});
        } else {
            w->deliver(me, Event{Event::RoundCertificate{from, std::get<2>(m.msg)}});
        }
    }
    std::shared_ptr<World> w;
    std::size_t me;
};

// The application: values fixed by height and round, so a restarted
// proposer proposes the same value; decisions recorded; the next height
// follows each finalization up to `last`.
struct TestHost final : HostDouble {
    TestHost(std::shared_ptr<World> w, std::size_t me, ec::HeightParams<Ctx> params, std::uint64_t last)
        : w(std::move(w)), me(me), params(std::move(params)), last(last) {}
    void ready(Host::ConsensusReady& v) override {
        // The chain this node's application holds: what the net decided (a
        // real node would have synced it).
        std::uint64_t start = 1;
        {
            std::lock_guard l(w->mu);
            for (const auto& [i, h] : w->highest) start = std::max(start, h + 1);
            w->highest[me] = start - 1;
            w->moved[me] = std::chrono::steady_clock::now();
        }
        (void)std::move(v.reply).send({Height(start), params});
    }
    void synced_value(Host::ProcessSyncedValue& v) override { answer_synced_value(w->codec, v); }
    void decided(const ct::CommitCertificate<Ctx>& c) override {
        std::lock_guard l(w->mu);
        const auto h = c.height.as_u64();
        // The run of a height after its restart is a run of its own.
        if (w->restart_height == h && w->restarted.contains(me))
            w->redecided[h].insert(c.value_id);
        else
            w->decided[h].insert(c.value_id);
        w->certificates.emplace(h, c);
        if (h > w->highest[me]) {
            w->highest[me] = h;
            w->moved[me] = std::chrono::steady_clock::now();
        }
    }
    void finalized(Host::Finalized& v) override {
        const auto h = v.certificate.height.as_u64();
        const auto next = h + 1;
        bool restart = false;
        {
            std::lock_guard l(w->mu);
            restart = w->restart_height == h && w->restarted.insert(me).second;
        }
        if (restart)
            (void)std::move(v.reply).send(eh::Next<Ctx>{eh::Next<Ctx>::Restart{Height(h), params}});
        else if (next <= last) (void)std::move(v.reply).send(eh::Next<Ctx>{eh::Next<Ctx>::Start{Height(next), params}});
    }
    std::shared_ptr<World> w;
    std::size_t me;
    ec::HeightParams<Ctx> params;
    std::uint64_t last;
};

struct Cluster {
    rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
    tessaril::testing::ScratchDir dir{"consensus-net"};
    std::shared_ptr<World> world = std::make_shared<World>();
    std::vector<ed::PrivateKey> keys;
    ec::HeightParams<Ctx> params;
    std::vector<Node> nodes;
    std::uint64_t last;
    qor_rarodadezuva_metrics::SharedRegistry registry;

    Cluster(std::size_t n, std::uint64_t last, std::vector<std::uint64_t> powers = {}, bool open = true,
            std::optional<std::uint64_t> restart_height = std::nullopt)
        : params{make_set(n, powers), fast(), std::nullopt}, last(last) {
        world->restart_height = restart_height;
        world->subscribers.resize(n);
        world->down.assign(n, false);
        world->moved.assign(n, std::chrono::steady_clock::now());
        nodes.resize(n);
        for (std::size_t i = 0; i < n; ++i) start(i);
        if (open) world->open_net(n);
    }
    ~Cluster() {
        for (std::size_t i = 0; i < nodes.size(); ++i) stop(i);
    }

    validator_set::ValidatorSet make_set(std::size_t n, const std::vector<std::uint64_t>& powers) {
        for (std::size_t i = 0; i < n; ++i) keys.push_back(key(static_cast<std::uint8_t>(i)));
        return validators_of(keys, powers);
    }
    static ct::LinearTimeouts fast() { return timeouts_ms(300, 50, 100, 50, 100, 50, 500); }

    void start(std::size_t i) {
        auto& node = nodes[i];
        node.net.emplace(spawn_actor<Net>(runtime, std::make_unique<SimNetwork>(world, i)));
        node.host.emplace(spawn_actor<Host>(runtime, std::make_unique<TestHost>(world, i, params, last)));
        // A restart right after a stop may find the lock still held a moment.
        node.wal.emplace(open_wal(runtime, dir.path() / ("node-" + std::to_string(i) + ".wal")));
        {
            std::lock_guard l(world->mu);
            world->down[i] = false;
        }
        node.start_consensus(runtime, keys[i], registry);
    }

    // Kills the node's actors; its log file stays.
    void stop(std::size_t i) {
        {
            std::lock_guard l(world->mu);
            world->down[i] = true;
            world->subscribers[i].reset();
        }
        nodes[i].stop(runtime);
    }

    // Hands a node that has stayed a while below a height the net decided
    // that height's certificate and value, as value sync would. Messages sent
    // while a node is down are lost, as on a gossip net: a restarted node can
    // decide on the others' rebroadcasts and move on before its own last
    // precommit reached them, or find them gone to the next height. Without
    // sync, either side would then wait forever for the other.
    void sync_laggards() {
        std::vector<std::pair<std::size_t, ct::ValueResponse<Ctx>>> out;
        {
            std::lock_guard l(world->mu);
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                if (world->down[i]) continue;
                auto it = world->certificates.find(world->highest[i] + 1);
                if (it == world->certificates.end() || std::chrono::steady_clock::now() - world->moved[i] < 250ms)
                    continue;
                out.emplace_back(i, synced_response(world->codec, it->second));
                world->moved[i] = std::chrono::steady_clock::now();
            }
        }
        for (auto& [i, response] : out)
            (void)nodes[i].consensus->ref.send(CMsg{CMsg::ProcessSyncResponse{std::move(response)}});
    }

    bool all_decided(std::uint64_t h) {
        std::lock_guard l(world->mu);
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (!world->highest.contains(i) || world->highest[i] < h) return false;
        return true;
    }

    // No validator signed two conflicting votes or proposals; each height
    // decided one value.
    void check_safety() {
        std::lock_guard l(world->mu);
        std::map<SignatureSlot, std::string> seen;
        for (const auto& m : world->signed_msgs) {
            const auto [slot, val] = signature_of(m);
            auto [it, fresh] = seen.emplace(slot, val);
            if (m.as_vote())
                EXPECT_TRUE(fresh || it->second == val) << "conflicting votes by one validator: " << it->second << " / " << val;
            else
                EXPECT_TRUE(fresh || it->second == val) << "conflicting proposals";
        }
        for (const auto& [h, values] : world->decided) EXPECT_EQ(values.size(), 1u) << "height " << h;
    }
};

TEST(ConsensusNet, FourValidatorsDecideSeveralHeights) {
    log_capture().clear();
    Cluster c(4, 5);
    const bool decided = eventually([&] { return c.all_decided(5); });
    if (!decided) {
        int n = 0;
        for (const auto& r : log_capture().records())
            if (r.message.find("Decid") != std::string::npos || r.message.find("inaliz") != std::string::npos || r.message.find("ommit") != std::string::npos) if (n++ < 40) std::cerr << r.target << " " << r.message << "\n";
        std::lock_guard l(c.world->mu);
        for (auto& [i, h] : c.world->highest) std::cerr << "node " << i << " at " << h << "\n";
        std::cerr << "signed " << c.world->signed_msgs.size() << "\n";
    }
    ASSERT_TRUE(decided);
    c.check_safety();
}

}  // namespace

namespace {

// The victim holds 2 of 5 votes: without it nothing is decided, so every
// kill lands inside a height the others wait on, and the restarted victim
// replays its log into that height. Across all kills it never signs two
// conflicting messages, and the net, with a stand-in for value sync, keeps
// deciding.
TEST(ConsensusNet, AKilledValidatorRestartsOnItsLogWithoutAConflictingSignature) {
    const std::uint64_t seed = tessaril::testing::test_seed("restart");
    std::mt19937_64 rng(seed);
    log_capture().clear();
    Cluster c(4, 8, {2, 1, 1, 1});
    std::uint64_t reached = 0;
    for (int kill = 0; kill < 6; ++kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 120));
        c.stop(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
        c.start(0);
        {
            std::lock_guard l(c.world->mu);
            for (auto& [i, h] : c.world->highest) reached = std::max(reached, h);
        }
    }
    ASSERT_TRUE(eventually([&] {
        c.sync_laggards();
        return c.all_decided(8);
    })) << "reached " << reached;
    c.check_safety();
    std::size_t replays = 0;
    for (const auto& r : log_capture().records())
        if (r.message.starts_with("Replaying ") && r.message.ends_with(" WAL entries")) ++replays;
    RecordProperty("replays", static_cast<int>(replays));
    EXPECT_FALSE(record("Critical consensus failure, hanging to prevent safety violations. Manual intervention required!"));
}

}  // namespace

namespace {

// A vote that arrives before the network listens is held, and handled
// within the handling of the first StartHeight, once the actor runs.
TEST(ConsensusNet, AMessageBeforeListeningIsHeldAndHandledWhenTheHeightStarts) {
    log_capture().clear();
    Cluster c(1, 2, {}, false);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(c.world->mu);
        return c.world->subscribers[0].has_value();
    }));
    Vote v{VoteType::Prevote, Height(1), Round::some(0), NilOrVal<ValueId>::nil(), addr(9), std::nullopt};
    {
        std::lock_guard l(c.world->mu);
        c.world->subscribers[0]->send(Event{Event::Vote{peer(9), {v, sig(9)}}});
    }
    ASSERT_TRUE(eventually([] { return record("Buffering message: NetworkEvent(Vote height=1 round=0)").has_value(); }));
    c.world->open_net(1);
    ASSERT_TRUE(eventually([&] { return c.all_decided(2); }));
    std::vector<std::string> order;
    for (const auto& r : log_capture().records())
        if (r.message == "Phase transition")
            order.push_back(field(r, "prev") + "->" + field(r, "new"));
        else if (r.message == "Replaying buffered message: NetworkEvent(Vote height=1 round=0)")
            order.push_back("vote");
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "Unstarted->Ready");
    EXPECT_EQ(order[1], "Ready->Running");
    EXPECT_EQ(order[2], "vote");
}

}  // namespace

namespace {

// Every host answers the finalization of height 2 with Next::Restart (a
// failed commit): the height runs again from round 0 on its kept log, own
// messages first. No validator signs a nil prevote against its round-0
// prevote of the first run, the run decides the first run's value again
// (fed only its own messages, each node lost its lock and the net decided
// a second value in round 1), and the net goes on.
TEST(ConsensusNet, ARestartAfterARoundZeroDecisionSignsNoNilPrevoteForRoundZero) {
    log_capture().clear();
    Cluster c(4, 4, {}, true, 2);
    ASSERT_TRUE(eventually([&] { return c.all_decided(4); }));
    {
        std::lock_guard l(c.world->mu);
        ASSERT_EQ(c.world->restarted.size(), 4u);
        for (const auto& m : c.world->signed_msgs) {
            const auto* v = m.as_vote();
            const bool nil_prevote = v && v->message.height == Height(2) && v->message.round == Round::some(0) &&
                                     v->message.typ == VoteType::Prevote && v->message.value.is_nil();
            EXPECT_FALSE(nil_prevote) << "nil prevote for round 0 after the restart";
        }
    }
    c.check_safety();
    {
        std::lock_guard l(c.world->mu);
        EXPECT_EQ(c.world->redecided[2].size(), 1u);
        EXPECT_EQ(c.world->redecided[2], c.world->decided[2]);  // the others' votes keep the first run's lock
    }
    std::size_t fed = 0;  // the record fed back after each restart
    for (const auto& r : log_capture().records())
        if (r.message.starts_with("Replaying ") && r.message.ends_with(" WAL entries")) ++fed;
    EXPECT_EQ(fed, 4u);
    EXPECT_FALSE(record(ec::CRITICAL));
}

}  // namespace
