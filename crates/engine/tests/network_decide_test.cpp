// Four consensus actors deciding heights over real network actors on
// loopback TCP (gossipsub, identify, the network task), each with its own
// write-ahead log and a test host that proposes values fixed by height and
// round.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "net_harness.hpp"
#include "tessaril/engine/network/actor.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

using namespace engine_test;
namespace qn = qor_rarodadezuva_network;
namespace lp = tessaril::libp2p;
using namespace std::chrono_literals;

// Shared by the hosts, which run as separate actors, and the test thread. Hold mu for everything
// here; nodes is the exception only while it is set, before any host exists.
struct Decisions {
    std::mutex mu;
    // Each node inserts the value it decided, so agreement leaves one element per height however
    // many nodes report, and a second element means two nodes disagreed.
    std::map<std::uint64_t, std::set<ValueId>> decided;
    // Keyed by node index. An entry first appears, as 0, when that node's consensus reports ready,
    // so a size below N means some node has not started.
    std::map<std::size_t, std::uint64_t> highest;
    std::size_t nodes = 0;
    std::vector<std::function<void()>> ready;  ///< held answers to ConsensusReady
};

/// Values fixed by height and round; decisions recorded; the next height
/// follows each finalization up to `last`.
struct TestHost final : HostDouble {
    TestHost(std::shared_ptr<Decisions> d, std::size_t me, ec::HeightParams<Ctx> params, std::uint64_t last)
        : d(std::move(d)), me(me), params(std::move(params)), last(last) {}
    void ready(Host::ConsensusReady& v) override {
        // Every node starts height 1 once all are ready: a proposal published
        // before a node subscribed would be lost to it for good (there is no
        // value sync here).
        auto reply = std::make_shared<decltype(v.reply)>(std::move(v.reply));
        std::vector<std::function<void()>> go;
        {
            std::lock_guard l(d->mu);
            d->highest[me] = 0;
            // std::function needs a copyable callable, so the moved reply sits behind a shared_ptr
            // that the lambda can copy.
            d->ready.push_back([reply, p = params] { (void)std::move(*reply).send({Height(1), p}); });
            // Only the last node to arrive finds the list full. The swap empties it, so each held
            // reply is sent once, and the sends run after the lock is released.
            if (d->ready.size() == d->nodes) go.swap(d->ready);
        }
        for (auto& f : go) f();
    }
    // The id depends on height and round but not on the proposer: height 3, round 0 gives bytes 3,
    // 1, and round 1 gives 3, 2. Nodes deciding one height in different rounds would therefore
    // show up as two ids. The casts keep one byte, so heights stay distinct only up to 255.
    Value proposal(Height h, Round r) override {
        ValueId id;
        id.bytes.fill(0);
        id.bytes[0] = static_cast<std::uint8_t>(h.as_u64());
        id.bytes[1] = static_cast<std::uint8_t>(r.as_i64() + 1);
        return Value{id, SharedBytes(Bytes(2, '{'))};
    }
    void decided(const ct::CommitCertificate<Ctx>& c) override {
        std::lock_guard l(d->mu);
        d->decided[c.height.as_u64()].insert(c.value_id);
        d->highest[me] = std::max(d->highest[me], c.height.as_u64());
    }
    // With last = 5, finalizing height 4 answers with a start of height 5, while finalizing 5
    // computes 6 and sends nothing, which is how a node comes to rest.
    void finalized(Host::Finalized& v) override {
        const auto next = v.certificate.height.as_u64() + 1;
        if (next <= last) (void)std::move(v.reply).send(eh::Next<Ctx>{eh::Next<Ctx>::Start{Height(next), params}});
    }
    std::shared_ptr<Decisions> d;
    std::size_t me;
    ec::HeightParams<Ctx> params;
    std::uint64_t last;
};

/// Keeps the PeerConnected and Listening events of one network actor.
struct SinkMsg {
    Event event;
};
struct Sink final : actor::Actor<SinkMsg> {
    struct Log {
        std::mutex mu;
        std::optional<std::string> listening;
        std::size_t connected = 0;
    };
    explicit Sink(std::shared_ptr<Log> log) : log(std::move(log)) {}
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<SinkMsg>&, SinkMsg& m) override {
        std::lock_guard l(log->mu);
        if (auto* a = std::get_if<Event::Listening>(&m.event.event)) log->listening = a->address.to_string();
        // Counts events, not distinct peers, and never goes down: a peer that drops and reconnects
        // is counted twice.
        if (std::holds_alternative<Event::PeerConnected>(m.event.event)) ++log->connected;
        return tessaril::Result<void, actor::ActorError>{};
    }
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<SinkMsg>, SinkMsg) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }
    // Shared with the test, which reads the log after the sink itself has been moved into its
    // actor.
    std::shared_ptr<Log> log;
};

template <class F>
bool eventually(F done) {
    return engine_test::eventually(std::move(done), 30s, 5ms);
}

// The same index yields the same key each time, so the test can work out node j's peer id without
// asking the node.
lp::Keypair net_key(std::size_t i) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = static_cast<std::uint8_t>(i + 1);
    secret[31] = 0x19;
    return lp::Keypair::ed25519_from_secret(secret);
}

ct::LinearTimeouts fast() { return timeouts_ms(500, 100, 200, 100, 200, 100, 500); }

// M appears only in the return type, so callers must name it. The two value() calls unwrap
// block_on's result and then the spawn's own.
template <class M, class T>
actor::Spawned<M> get(rt::Runtime& runtime, rt::Task<T> task) {
    return std::move(runtime.block_on(std::move(task))).value().value();
}

TEST(ConsensusOverNetwork, FourValidatorsDecideHeightsOverRealNetworkActors) {
    constexpr std::size_t N = 4;
    constexpr std::uint64_t LAST = 5;
    rt::Runtime runtime(rt::RuntimeOptions{4, 2});
    tessaril::testing::ScratchDir dir("consensus-over-network");
    auto decisions = std::make_shared<Decisions>();
    decisions->nodes = N;
    qor_rarodadezuva_metrics::SharedRegistry registry;

    std::vector<ed::PrivateKey> keys;
    for (std::size_t i = 0; i < N; ++i) keys.push_back(seeded_key(static_cast<std::uint8_t>(i + 1)));
    const ec::HeightParams<Ctx> params{validators_of(keys), fast(), std::nullopt};

    // The networks first, joined as persistent peers of one another.
    std::vector<actor::Spawned<Net>> nets;
    std::vector<std::shared_ptr<Sink::Log>> logs;
    std::vector<actor::Spawned<SinkMsg>> sinks;
    for (std::size_t i = 0; i < N; ++i) {
        qn::Config config;
        // Port 0 lets the system choose a free port, so the real address is known only from the
        // Listening event awaited below.
        config.listen_addr = *lp::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
        en::Network<Ctx, Codec>::Args args{qn::NetworkIdentity{net_key(i), std::to_string(i), {}}, std::move(config),
                                           tessaril::metrics::SharedRegistry{}};
        nets.push_back(get<Net>(runtime, en::spawn<Ctx>(runtime.handle(), std::move(args), Codec{})));
        logs.push_back(std::make_shared<Sink::Log>());
        sinks.push_back(get<SinkMsg>(runtime, actor::spawn(runtime.handle(), std::make_unique<Sink>(logs.back()))));
        (void)nets.back().ref.send(Net{Net::Subscribe{en::Subscriber<Ctx>::of<SinkMsg>(sinks.back().ref)}});
    }
    ASSERT_TRUE(eventually([&] {
        for (auto& l : logs) {
            std::lock_guard g(l->mu);
            if (!l->listening) return false;
        }
        return true;
    }));
    // Each pair is linked from one side: node 1 adds 0, node 2 adds 0 and 1, node 3 adds 0, 1 and
    // 2, six links in all. Node 0 adds none and gets its three peers from the others' dialling.
    for (std::size_t i = 1; i < N; ++i)
        for (std::size_t j = 0; j < i; ++j) {
            std::string text;
            {
                std::lock_guard g(logs[j]->mu);
                text = *logs[j]->listening + "/p2p/" + net_key(j).public_key().to_peer_id().to_base58();
            }
            auto op = en::PersistentPeersOp::add(*lp::Multiaddr::parse(text));
            auto r = runtime.block_on(actor::call<tessaril::Result<void, en::PersistentPeerError>>(
                nets[i].ref, [&](auto port) { return Net{Net::UpdatePersistentPeers{op, std::move(port)}}; }));
            // Tests each nested layer before dereferencing the next.
            ASSERT_TRUE(r && *r && **r);
        }
    ASSERT_TRUE(eventually([&] {
        for (auto& l : logs) {
            std::lock_guard g(l->mu);
            if (l->connected < N - 1) return false;
        }
        return true;
    }));
    // A connection is not yet a mesh link: gossipsub grafts peers on its heartbeat, and the sinks
    // record no event for that, hence a fixed wait.
    std::this_thread::sleep_for(1500ms);  // gossipsub's meshes

    std::vector<actor::Spawned<Host>> hosts;
    std::vector<actor::Spawned<ew::Msg<Ctx>>> wals;
    std::vector<actor::Spawned<CMsg>> consensus;
    // Nothing in this loop may wait for height 1 to start, because the hosts hold back every ready
    // reply until the fourth node has asked.
    for (std::size_t i = 0; i < N; ++i) {
        hosts.push_back(get<Host>(runtime, actor::spawn(runtime.handle(), std::make_unique<TestHost>(decisions, i, params, LAST))));
        wals.push_back(get<ew::Msg<Ctx>>(runtime, ew::spawn<Ctx>(runtime.handle(), dir.path() / ("node-" + std::to_string(i) + ".wal"), Codec{})));
        consensus.push_back(
            spawn_consensus(runtime, consensus_args(runtime, keys[i], nets[i].ref, hosts[i].ref, wals[i].ref, registry)));
    }

    const bool decided = eventually([&] {
        std::lock_guard l(decisions->mu);
        // Without this check, a map that is still empty or partly filled could pass the loop
        // below.
        if (decisions->highest.size() < N) return false;
        for (const auto& [i, h] : decisions->highest)
            if (h < LAST) return false;
        return true;
    });
    {
        std::lock_guard l(decisions->mu);
        // EXPECT rather than ASSERT, so a failure still reaches the shutdown below. It also covers
        // the case where nothing was decided and the next loop has no heights to check.
        EXPECT_TRUE(decided) << "heights decided: " << decisions->decided.size();
        for (const auto& [h, values] : decisions->decided) EXPECT_EQ(values.size(), 1u) << "height " << h;
    }

    // Consensus goes first, since it holds refs to the logs, networks and hosts. All four are
    // killed before the first join, and the joins finish before anything they use is stopped.
    for (auto& c : consensus) c.ref.kill();
    for (auto& c : consensus) (void)runtime.block_on(c.handle.join());
    for (auto& w : wals) {
        w.ref.stop();
        (void)runtime.block_on(w.handle.join());
    }
    for (auto& n : nets) {
        n.ref.stop();
        (void)runtime.block_on(n.handle.join());
    }
    // Not joined: hosts and sinks own their shared state through shared_ptr, so it outlives this
    // function's locals if an actor ends later.
    for (auto& h : hosts) h.ref.kill();
    for (auto& s : sinks) s.ref.kill();
}

}  // namespace
