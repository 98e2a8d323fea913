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
#include "samples.hpp"
#include "tessaril/consensus_bft/app.hpp"
#include "tessaril/consensus_bft/signing.hpp"
#include "tessaril/engine/consensus/actor.hpp"
#include "tessaril/metrics/registry.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/testing/seed.hpp"

namespace {

using namespace engine_test;
namespace ec = qor_rarodadezuva_engine::consensus;
namespace eh = qor_rarodadezuva_engine::host;
namespace en = qor_rarodadezuva_engine::network;
namespace es = qor_rarodadezuva_engine::sync;
namespace ew = qor_rarodadezuva_engine::wal;
namespace eo = qor_rarodadezuva_engine::util::output_port;
namespace cc = qor_rarodadezuva_core_consensus;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
using CMsg = ec::Msg<Ctx>;
using Host = eh::HostMsg<Ctx>;
using Net = en::Msg<Ctx>;
using Event = en::NetworkEvent<Ctx>;
using PeerId = qor_rarodadezuva_peer::PeerId;
using namespace std::chrono_literals;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

PeerId peer(std::uint8_t n) {
    tessaril::Bytes b{0x12, 0x20};
    b.resize(34, n);
    return *PeerId::from_bytes(b);
}
ed::PrivateKey key(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(static_cast<std::uint8_t>(b + 1));
    return ed::PrivateKey::from_seed(seed);
}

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

    static Event listening() { return Event{Event::Listening{*tessaril::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}}; }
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
struct SimNetwork final : actor::Actor<Net> {
    SimNetwork(std::shared_ptr<World> w, std::size_t me) : w(std::move(w)), me(me) {}
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<Net>&, Net& m) override {
        if (auto* s = std::get_if<Net::Subscribe>(&m.msg)) {
            // The listen address is announced once the whole net is up, so
            // no node misses the first height's messages.
            std::lock_guard l(w->mu);
            w->subscribers[me] = s->subscriber;
            if (w->open) s->subscriber.send(World::listening());
        } else if (auto* p = std::get_if<Net::PublishConsensusMsg>(&m.msg)) {
            {
                std::lock_guard l(w->mu);
                w->signed_msgs.push_back(p->msg);
            }
            if (const auto* v = p->msg.as_vote())
                w->deliver(me, Event{Event::Vote{peer(static_cast<std::uint8_t>(me)), *v}});
            else
                w->deliver(me, Event{Event::Proposal{peer(static_cast<std::uint8_t>(me)), *p->msg.as_proposal()}});
        } else if (auto* l = std::get_if<Net::PublishLivenessMsg>(&m.msg)) {
            const auto from = peer(static_cast<std::uint8_t>(me));
            if (const auto* v = std::get_if<0>(&l->msg.msg)) {
                {
                    std::lock_guard g(w->mu);
                    w->signed_msgs.push_back(SignedConsensusMsg::vote(*v));
                }
                w->deliver(me, Event{Event::Vote{from, *v}});
            } else if (const auto* c = std::get_if<1>(&l->msg.msg)) {
                w->deliver(me, Event{Event::PolkaCertificate{from, *c}});
            } else {
                w->deliver(me, Event{Event::RoundCertificate{from, std::get<2>(l->msg.msg)}});
            }
        }
        return tessaril::Result<void, actor::ActorError>{};
    }
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<Net>, Net) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }
    std::shared_ptr<World> w;
    std::size_t me;
};

// The application: values fixed by height and round, so a restarted
// proposer proposes the same value; decisions recorded; the next height
// follows each finalization up to `last`.
struct TestHost final : actor::Actor<Host> {
    TestHost(std::shared_ptr<World> w, std::size_t me, ec::HeightParams<Ctx> params, std::uint64_t last)
        : w(std::move(w)), me(me), params(std::move(params)), last(last) {}
    static Value value_for(Height h, Round r) {
        ValueId id;
        id.bytes.fill(0);
        id.bytes[0] = static_cast<std::uint8_t>(h.as_u64());
        id.bytes[1] = static_cast<std::uint8_t>(r.as_i64() + 1);
        return Value{id, SharedBytes(Bytes{'{', '}'})};
    }
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<Host>&, Host& m) override {
        std::visit(
            [&](auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, Host::ConsensusReady>) {
                    // The chain this node's application holds: what the net
                    // decided (a real node would have synced it).
                    std::uint64_t start = 1;
                    {
                        std::lock_guard l(w->mu);
                        for (const auto& [i, h] : w->highest) start = std::max(start, h + 1);
                        w->highest[me] = start - 1;
                    }
                    (void)std::move(v.reply).send({Height(start), params});
                } else if constexpr (std::is_same_v<V, Host::StartedRound>) {
                    (void)std::move(v.reply).send({});
                } else if constexpr (std::is_same_v<V, Host::GetValue>) {
                    (void)std::move(v.reply).send(cc::LocallyProposedValue<Ctx>{v.height, v.round, value_for(v.height, v.round)});
                } else if constexpr (std::is_same_v<V, Host::Decided>) {
                    {
                        std::lock_guard l(w->mu);
                        const auto h = v.certificate.height.as_u64();
                        // The run of a height after its restart is a run of its own.
                        if (w->restart_height == h && w->restarted.contains(me))
                            w->redecided[h].insert(v.certificate.value_id);
                        else
                            w->decided[h].insert(v.certificate.value_id);
                        w->highest[me] = std::max(w->highest[me], v.certificate.height.as_u64());
                    }
                    (void)std::move(v.reply).send(std::monostate{});
                } else if constexpr (std::is_same_v<V, Host::Finalized>) {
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
                } else if constexpr (std::is_same_v<V, Host::ExtendVote>) {
                    (void)std::move(v.reply).send(std::nullopt);
                }
            },
            m.msg);
        return tessaril::Result<void, actor::ActorError>{};
    }
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<Host>, Host) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }
    std::shared_ptr<World> w;
    std::size_t me;
    ec::HeightParams<Ctx> params;
    std::uint64_t last;
};

struct Node {
    std::optional<actor::Spawned<Net>> net;
    std::optional<actor::Spawned<Host>> host;
    std::optional<actor::Spawned<ew::Msg<Ctx>>> wal;
    std::optional<actor::Spawned<CMsg>> consensus;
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
        nodes.resize(n);
        for (std::size_t i = 0; i < n; ++i) start(i);
        if (open) world->open_net(n);
    }
    ~Cluster() {
        for (std::size_t i = 0; i < nodes.size(); ++i) stop(i);
    }

    validator_set::ValidatorSet make_set(std::size_t n, const std::vector<std::uint64_t>& powers) {
        std::vector<validator_set::Validator> list;
        for (std::size_t i = 0; i < n; ++i) {
            keys.push_back(key(static_cast<std::uint8_t>(i)));
            list.push_back(validator_set::Validator{Address::from_public_key(keys.back().public_key()),
                                                    keys.back().public_key(), powers.empty() ? 1 : powers[i], {}});
        }
        return std::move(*app::ordered_vset(std::move(list)));
    }
    static ct::LinearTimeouts fast() {
        ct::LinearTimeouts t;
        t.propose = ct::Duration::from_millis(300);
        t.propose_delta = ct::Duration::from_millis(50);
        t.prevote = ct::Duration::from_millis(100);
        t.prevote_delta = ct::Duration::from_millis(50);
        t.precommit = ct::Duration::from_millis(100);
        t.precommit_delta = ct::Duration::from_millis(50);
        t.rebroadcast = ct::Duration::from_millis(500);
        return t;
    }

    template <class M, class A>
    actor::Spawned<M> spawn(std::unique_ptr<A> a) {
        return std::move(runtime.block_on(actor::spawn(runtime.handle(), std::move(a)))).value().value();
    }

    void start(std::size_t i) {
        auto& node = nodes[i];
        node.net.emplace(spawn<Net>(std::make_unique<SimNetwork>(world, i)));
        node.host.emplace(spawn<Host>(std::make_unique<TestHost>(world, i, params, last)));
        node.wal.emplace(std::move(runtime.block_on(ew::spawn<Ctx>(runtime.handle(), dir.path() / ("node-" + std::to_string(i) + ".wal"), Codec{}))).value().value());
        typename ec::Consensus<Ctx>::Args args{
            TessarilContext{},
            ec::ConsensusConfig{},
            cc::Params<Ctx>{{}, Address::from_public_key(keys[i].public_key()), cc::ValuePayload::ProposalOnly, 1},
            std::make_shared<signing::Ed25519Verifier>(),
            std::make_shared<signing::Ed25519Signer>(keys[i]),
            node.net->ref,
            node.host->ref,
            node.wal->ref,
            eo::make_port<es::Msg<Ctx>>(runtime.handle(), 16),
            cc::Metrics::register_in(registry),
            {},
            {}};
        {
            std::lock_guard l(world->mu);
            world->down[i] = false;
        }
        node.consensus.emplace(std::move(runtime.block_on(ec::spawn<Ctx>(runtime.handle(), std::move(args)))).value().value());
    }

    void join(rt::JoinHandle<void> h) {
        (void)runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h.join(); }(std::move(h)));
    }

    // Kills the node's actors; its log file stays.
    void stop(std::size_t i) {
        auto& node = nodes[i];
        {
            std::lock_guard l(world->mu);
            world->down[i] = true;
            world->subscribers[i].reset();
        }
        if (node.consensus) {
            node.consensus->ref.kill();
            join(std::move(node.consensus->handle));
            node.consensus.reset();
        }
        if (node.wal) {
            node.wal->ref.stop();
            join(std::move(node.wal->handle));
            node.wal.reset();
        }
        if (node.net) {
            node.net->ref.kill();
            node.net.reset();
        }
        if (node.host) {
            node.host->ref.kill();
            node.host.reset();
        }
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
        std::map<std::tuple<Address, std::uint64_t, std::int64_t, int>, std::string> seen;
        for (const auto& m : world->signed_msgs) {
            if (const auto* v = m.as_vote()) {
                const auto k = std::make_tuple(v->message.validator_address, v->message.height.as_u64(),
                                               v->message.round.as_i64(), v->message.typ == VoteType::Prevote ? 0 : 1);
                const auto val = ct::debug_string(v->message.value);
                auto [it, fresh] = seen.emplace(k, val);
                EXPECT_TRUE(fresh || it->second == val) << "conflicting votes by one validator: " << it->second << " / " << val;
            } else {
                const auto& p = m.as_proposal()->message;
                const auto k = std::make_tuple(p.validator_address, p.height.as_u64(), p.round.as_i64(), 2);
                const auto val = tessaril::hex::encode(p.value.value_id.bytes) + "/" + std::to_string(p.pol_round.as_i64());
                auto [it, fresh] = seen.emplace(k, val);
                EXPECT_TRUE(fresh || it->second == val) << "conflicting proposals";
            }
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
// conflicting messages, and the net keeps deciding.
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
    ASSERT_TRUE(eventually([&] { return c.all_decided(8); })) << "reached " << reached;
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
