// Four consensus actors in one process (real Ed25519 keys, synced logs on
// disk, a network that hands each message straight to the others): the
// time from the proposal leaving its proposer to the last validator's
// decision, per height, as p50 and p99 over the run.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "tessaril/consensus_bft/app.hpp"
#include "tessaril/consensus_bft/codec/proto.hpp"
#include "tessaril/consensus_bft/signing.hpp"
#include "tessaril/engine/consensus/actor.hpp"
#include "tessaril/metrics/registry.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

using namespace tessaril_bft;
using Ctx = TessarilContext;
using Codec = codec::proto::ProtobufCodec;
using codec::proto::SignedConsensusMsg;
namespace ec = qor_rarodadezuva_engine::consensus;
namespace eh = qor_rarodadezuva_engine::host;
namespace en = qor_rarodadezuva_engine::network;
namespace es = qor_rarodadezuva_engine::sync;
namespace ew = qor_rarodadezuva_engine::wal;
namespace eo = qor_rarodadezuva_engine::util::output_port;
namespace cc = qor_rarodadezuva_core_consensus;
namespace ct = qor_rarodadezuva_core_types;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
using CMsg = ec::Msg<Ctx>;
using Host = eh::HostMsg<Ctx>;
using Net = en::Msg<Ctx>;
using Event = en::NetworkEvent<Ctx>;
using ActorResult = tessaril::Result<void, actor::ActorError>;
using Clock = std::chrono::steady_clock;

// Each run wires N consensus actors to stub network and host actors, plus one real log apiece, and
// all the stubs share one World. The network stub records when a height's proposal is published,
// the host stubs record each decision, and the gap between the two is the sample. run_net spawns
// the actors, polls World until the final height has N decisions, then shuts down and returns the
// samples. The benchmark function pools them over its iterations and sorts them for the
// percentiles.
constexpr std::size_t N = 4;

// Shared by the stub actors and the thread in run_net. The mutex guards the fields once actors
// run, except last, which is set before the first spawn and only read afterwards, so BenchHost
// reads it without the lock.
struct World {
    std::mutex mu;
    // One slot per validator index, empty until that validator subscribes and emptied again at
    // shutdown, so the message paths test a slot before sending.
    std::vector<std::optional<en::Subscriber<Ctx>>> subscribers = std::vector<std::optional<en::Subscriber<Ctx>>>(N);
    std::map<std::uint64_t, Clock::time_point> proposed;
    std::map<std::uint64_t, std::pair<std::size_t, Clock::time_point>> decided;  // count, last
    std::uint64_t last = 0;
    std::size_t ready = 0;
};

// Two prefix bytes and 32 copies of n + 1 make the 34 bytes, so index 0 gives a tail of 0x01 and
// index 3 one of 0x04: distinct ids that stay the same from run to run.
qor_rarodadezuva_peer::PeerId peer(std::size_t n) {
    tessaril::Bytes b{0x12, 0x20};
    b.resize(34, static_cast<std::uint8_t>(n + 1));
    return *qor_rarodadezuva_peer::PeerId::from_bytes(b);
}

// handle_now returns a result for every message, including kinds it ignores, so the coroutine
// handle does no work of its own.
struct DirectNetwork final : actor::Actor<Net> {
    DirectNetwork(std::shared_ptr<World> w, std::size_t me) : w(std::move(w)), me(me) {}
    std::optional<ActorResult> handle_now(const actor::ActorRef<Net>&, Net& m) override {
        // Held across the sends as well, so the slots cannot change during a fan-out. The mutex is
        // not recursive: a send that ran back into a stub on this same thread would deadlock.
        std::lock_guard l(w->mu);
        if (auto* s = std::get_if<Net::Subscribe>(&m.msg)) {
            w->subscribers[me] = s->subscriber;
            // True once, on the Nth subscription. Listening waits for that moment because a
            // message published earlier would skip the slots still empty, and those validators
            // would miss it.
            if (++w->ready == N)
                for (auto& sub : w->subscribers)
                    sub->send(Event{Event::Listening{*tessaril::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}});
        } else if (auto* p = std::get_if<Net::PublishConsensusMsg>(&m.msg)) {
            std::optional<Event> ev;
            if (const auto* v = p->msg.as_vote()) {
                ev = Event{Event::Vote{peer(me), *v}};
            } else {
                // A published message that is not a vote is taken to be a proposal. emplace keeps
                // an existing entry, so a second proposal for the same height in a later round
                // does not reset the start, and the sample then includes the failed round.
                w->proposed.emplace(p->msg.as_proposal()->message.height.as_u64(), Clock::now());
                ev = Event{Event::Proposal{peer(me), *p->msg.as_proposal()}};
            }
            // The sender is left out: its own message is not delivered back to it.
            for (std::size_t i = 0; i < N; ++i)
                if (i != me && w->subscribers[i]) w->subscribers[i]->send(*ev);
        } else if (auto* lm = std::get_if<Net::PublishLivenessMsg>(&m.msg)) {
            // Only votes are passed on from the liveness messages; the other alternatives are
            // dropped.
            if (const auto* v = std::get_if<0>(&lm->msg.msg))
                for (std::size_t i = 0; i < N; ++i)
                    if (i != me && w->subscribers[i]) w->subscribers[i]->send(Event{Event::Vote{peer(me), *v}});
        }
        return ActorResult{};
    }
    rt::Task<ActorResult> handle(actor::ActorRef<Net>, Net) override { co_return ActorResult{}; }
    std::shared_ptr<World> w;
    std::size_t me;
};

// Stands in for the application and answers at once from memory, so the samples hold next to no
// application time. The same params, and so the same validator set, serve every height.
struct BenchHost final : actor::Actor<Host> {
    BenchHost(std::shared_ptr<World> w, ec::HeightParams<Ctx> params) : w(std::move(w)), params(std::move(params)) {}
    std::optional<ActorResult> handle_now(const actor::ActorRef<Host>&, Host& m) override {
        std::visit(
            [&](auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, Host::ConsensusReady>) {
                    (void)std::move(v.reply).send({Height(1), params});
                } else if constexpr (std::is_same_v<V, Host::StartedRound>) {
                    (void)std::move(v.reply).send({});
                } else if constexpr (std::is_same_v<V, Host::GetValue>) {
                    ValueId id;
                    // Only the low byte of the height is used: height 1 fills the id with 0x01,
                    // and height 257 would do so again. Ids stay distinct within a run of up to
                    // 256 heights.
                    id.bytes.fill(static_cast<std::uint8_t>(v.height.as_u64()));
                    (void)std::move(v.reply).send(
                        cc::LocallyProposedValue<Ctx>{v.height, v.round, Value{id, SharedBytes(tessaril::Bytes{'{', '}'})}});
                } else if constexpr (std::is_same_v<V, Host::Decided>) {
                    {
                        // The lock ends before the reply goes out. Each decision overwrites the
                        // time, so when the count reaches N the entry holds the last validator's.
                        std::lock_guard l(w->mu);
                        auto& d = w->decided[v.certificate.height.as_u64()];
                        ++d.first;
                        d.second = Clock::now();
                    }
                    (void)std::move(v.reply).send(std::monostate{});
                } else if constexpr (std::is_same_v<V, Host::Finalized>) {
                    const auto next = v.certificate.height.as_u64() + 1;
                    // Past the last height the reply is left unsent, which ends the run: with last
                    // at 50, finalizing 50 gives next = 51 and no start is handed out.
                    if (next <= w->last) (void)std::move(v.reply).send(eh::Next<Ctx>{eh::Next<Ctx>::Start{Height(next), params}});
                } else if constexpr (std::is_same_v<V, Host::ExtendVote>) {
                    (void)std::move(v.reply).send(std::nullopt);
                }
            },
            m.msg);
        return ActorResult{};
    }
    rt::Task<ActorResult> handle(actor::ActorRef<Host>, Host) override { co_return ActorResult{}; }
    std::shared_ptr<World> w;
    ec::HeightParams<Ctx> params;
};

// Runs `heights` heights on a fresh net; the latency of each.
std::vector<double> run_net(std::uint64_t heights) {
    // Declared first and so destroyed last, after the actor handles below.
    rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
    tessaril::testing::ScratchDir dir{"consensus-bench"};
    auto world = std::make_shared<World>();
    world->last = heights;
    std::vector<ed::PrivateKey> keys;
    std::vector<validator_set::Validator> list;
    for (std::size_t i = 0; i < N; ++i) {
        std::array<std::uint8_t, 32> seed{};
        // Fixed seeds, 0xa0 to 0xa3 repeated over 32 bytes, give the same keys and addresses in
        // every run.
        seed.fill(static_cast<std::uint8_t>(0xa0 + i));
        keys.push_back(ed::PrivateKey::from_seed(seed));
        list.push_back(validator_set::Validator{Address::from_public_key(keys.back().public_key()), keys.back().public_key(), 1, {}});
    }
    ct::LinearTimeouts t;  // long enough never to fire in a healthy net
    t.propose = ct::Duration::from_secs(5);
    t.rebroadcast = ct::Duration::from_secs(30);
    // The list is moved away here; from now on keys is what ties index i to a validator.
    const ec::HeightParams<Ctx> params{std::move(*app::ordered_vset(std::move(list))), t, std::nullopt};
    qor_rarodadezuva_metrics::SharedRegistry registry;
    std::vector<actor::Spawned<Net>> nets;
    std::vector<actor::Spawned<Host>> hosts;
    std::vector<actor::Spawned<ew::Msg<Ctx>>> wals;
    std::vector<actor::Spawned<CMsg>> consensus;
    // Blocks until the actor is up, then unwraps two nested results: that of the blocking call and
    // that of the spawn.
    auto spawn = [&](auto a) { return std::move(runtime.block_on(actor::spawn(runtime.handle(), std::move(a)))).value().value(); };
    for (std::size_t i = 0; i < N; ++i) {
        nets.push_back(spawn(std::make_unique<DirectNetwork>(world, i)));
        hosts.push_back(spawn(std::make_unique<BenchHost>(world, params)));
        wals.push_back(std::move(runtime.block_on(ew::spawn<Ctx>(runtime.handle(), dir.path() / std::to_string(i), Codec{})))
                           .value()
                           .value());
        // Built last in each pass because it takes the references of the three actors just pushed.
        // ProposalOnly fits DirectNetwork, which carries proposals and votes but no other form of
        // a value.
        typename ec::Consensus<Ctx>::Args args{TessarilContext{},
                                               ec::ConsensusConfig{},
                                               cc::Params<Ctx>{{}, Address::from_public_key(keys[i].public_key()),
                                                               cc::ValuePayload::ProposalOnly, 1},
                                               std::make_shared<signing::Ed25519Verifier>(),
                                               std::make_shared<signing::Ed25519Signer>(keys[i]),
                                               nets.back().ref,
                                               hosts.back().ref,
                                               wals.back().ref,
                                               eo::make_port<es::Msg<Ctx>>(runtime.handle(), 16),
                                               cc::Metrics::register_in(registry),
                                               {},
                                               {}};
        consensus.push_back(std::move(runtime.block_on(ec::spawn<Ctx>(runtime.handle(), std::move(args)))).value().value());
    }
    // A stalled net ends the wait after 60 seconds, and the heights that did complete are still
    // returned. The 1 ms polling step does not blur the samples, as the stubs take the times
    // themselves.
    const auto limit = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            std::lock_guard l(world->mu);
            auto it = world->decided.find(heights);
            if (it != world->decided.end() && it->second.first == N) break;
        }
        if (Clock::now() > limit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        // With the slots empty, later publishes reach nobody while the actors shut down. The inner
        // scope frees the mutex again before the kills.
        std::lock_guard l(world->mu);
        for (auto& s : world->subscribers) s.reset();
    }
    for (auto& c : consensus) c.ref.kill();
    for (auto& w : wals) w.ref.stop();
    std::vector<double> out;
    // Still needed: the host stubs are not stopped above and could be writing to the map.
    std::lock_guard l(world->mu);
    // Heights without a recorded proposal or with fewer than N decisions are left out, since their
    // time would not be the last validator's.
    for (const auto& [h, d] : world->decided)
        if (auto p = world->proposed.find(h); p != world->proposed.end() && d.first == N)
            out.push_back(std::chrono::duration<double, std::milli>(d.second - p->second).count());
    return out;
}

void BM_FourValidatorsProposalToLastDecide(benchmark::State& state) {
    std::vector<double> all;
    for (auto _ : state) {
        // Only the counters carry the latency; the benchmark's own time also covers spawning and
        // shutdown.
        auto l = run_net(static_cast<std::uint64_t>(state.range(0)));
        all.insert(all.end(), l.begin(), l.end());
    }
    std::sort(all.begin(), all.end());
    // Must come before the indexing below, which has no valid element in an empty vector.
    if (all.empty()) {
        state.SkipWithError("no height decided");
        return;
    }
    state.counters["p50_ms"] = all[all.size() / 2];
    // Two runs of 50 heights give 100 samples, so p50 is all[50] and p99 is all[99], here the
    // slowest one.
    state.counters["p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    state.counters["heights"] = static_cast<double>(all.size());
}
// The iteration count is fixed so that the number of samples is too, and real time is used because
// the work happens on the runtime's threads.
BENCHMARK(BM_FourValidatorsProposalToLastDecide)
    ->Name("consensus/four_validators_proposal_to_last_decide")
    ->Arg(50)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
