// Message-passing costs of the runtime and the actors: one-way sends and
// call round trips to actors on 1 and 8 worker threads, each with a
// coroutine handler and with the synchronous handle_now, bounded channel
// throughput (ours beside Asio's concurrent_channel) and a broadcast to 100
// receivers. On 1 thread the producer shares the core with the actor, so the
// one-way figure is a send and a handling per message on one core.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tessaril/actor/actor.hpp"
#include "tessaril/runtime/broadcast.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::actor;
using runtime::Task;

// One-way message without a reply port; a sender that wants to know it was handled sends a Flush
// afterwards.
struct Add {
    std::uint64_t n;
};
// Asks for the running total. Replying uses up the port, which is why the handlers move it out of
// the message.
struct Flush {
    explicit Flush(ReplyPort<std::uint64_t> p) : port(std::move(p)) {}
    ReplyPort<std::uint64_t> port;
};
using CounterMsg = std::variant<Add, Flush>;

// Handles each message in a coroutine. The total is not reset between iterations, so flush replies
// keep growing while Adds arrive.
struct Counter : Actor<CounterMsg> {
    std::uint64_t total = 0;
    Task<Result<void, ActorError>> handle(ActorRef<CounterMsg>, CounterMsg msg) override {
        if (auto* a = std::get_if<Add>(&msg))
            total += a->n;
        else
            (void)std::move(std::get<Flush>(msg).port).send(total);
        co_return Result<void, ActorError>{};
    }
};

// The same counter with the synchronous handler: no coroutine per message.
struct SyncCounter : Actor<CounterMsg> {
    std::uint64_t total = 0;
    // Takes the message by mutable reference so the reply port can be moved out of it. Both kinds
    // of message return a filled optional, meaning a result is ready without a coroutine.
    std::optional<Result<void, ActorError>> handle_now(const ActorRef<CounterMsg>&, CounterMsg& msg) override {
        if (auto* a = std::get_if<Add>(&msg))
            total += a->n;
        else
            (void)std::move(std::get<Flush>(msg).port).send(total);
        return Result<void, ActorError>{};
    }
    // Must exist as an override, but returns an error instead of counting, so a message that
    // arrived here would not pass for a synchronous one.
    Task<Result<void, ActorError>> handle(ActorRef<CounterMsg>, CounterMsg) override {
        co_return ActorError{"handled synchronously"};
    }
};

// The ref is taken by value so the coroutine frame owns it while suspended. The callback wraps the
// port made by the call in a Flush; a failed call yields 0.
Task<std::uint64_t> flush(ActorRef<CounterMsg> ref) {
    auto r = co_await call<std::uint64_t>(ref, [](ReplyPort<std::uint64_t> p) { return CounterMsg(Flush(std::move(p))); });
    co_return r ? *r : 0;
}

// Blocks on each spawn in turn, so all actors are started before the caller enters its timed loop.
template <class C = Counter>
std::vector<ActorRef<CounterMsg>> spawn_counters(runtime::Runtime& rt, int n) {
    std::vector<ActorRef<CounterMsg>> refs;
    for (int i = 0; i < n; ++i) {
        auto s = rt.block_on(spawn(rt.handle(), std::make_unique<C>()));
        refs.push_back((*s)->ref);
    }
    return refs;
}

// Each worker thread's worth of producers sends a batch to its own actor and
// then waits for the actor to have handled all of it.
template <class C>
void BM_ActorSend(benchmark::State& state) {
    // The argument sets both the worker count and the actor count: 8 means 8 workers, 8 actors and
    // 8 producers.
    const int threads = static_cast<int>(state.range(0));
    constexpr std::uint64_t BATCH = 100'000;
    runtime::Runtime rt({.worker_threads = static_cast<std::size_t>(threads)});
    auto refs = spawn_counters<C>(rt, threads);
    for (auto _ : state) {
        std::vector<runtime::JoinHandle<std::uint64_t>> producers;
        // The coroutine lambda captures nothing and takes the ref as a parameter. Parameters are
        // moved into the coroutine frame, whereas captures would stay in the temporary lambda
        // object, which is gone before the task finishes.
        for (auto& ref : refs)
            producers.push_back(rt.spawn([](ActorRef<CounterMsg> ref) -> Task<std::uint64_t> {
                for (std::uint64_t i = 0; i < BATCH; ++i) (void)ref.send(CounterMsg(Add{1}));
                // Sent after the batch, so its reply marks the Adds as handled; without it the
                // loop would time only the queueing.
                co_return co_await flush(ref);
            }(ref)));
        for (auto& p : producers) benchmark::DoNotOptimize(p.wait());
    }
    // Counts Adds only, not the closing flush: 8 actors give 800,000 items per iteration.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BATCH * refs.size()));
}
// Real time is used because the work runs on the runtime's threads while the benchmark thread sits
// in wait; its own CPU time would miss nearly all of it.
BENCHMARK(BM_ActorSend<Counter>)->Name("actor_send_one_way/ours")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActorSend<SyncCounter>)
    ->Name("actor_send_one_way_handle_now/ours")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

template <class C>
void BM_ActorCall(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    constexpr int CALLS = 10'000;
    runtime::Runtime rt({.worker_threads = static_cast<std::size_t>(threads)});
    auto refs = spawn_counters<C>(rt, threads);
    for (auto _ : state) {
        std::vector<runtime::JoinHandle<std::uint64_t>> clients;
        for (auto& ref : refs)
            clients.push_back(rt.spawn([](ActorRef<CounterMsg> ref) -> Task<std::uint64_t> {
                std::uint64_t sum = 0;
                // Each reply is awaited before the next call, so an actor has one call in flight
                // at a time. No Add is sent here, so the replies are all 0.
                for (int i = 0; i < CALLS; ++i) sum += co_await flush(ref);
                co_return sum;
            }(ref)));
        for (auto& c : clients) benchmark::DoNotOptimize(c.wait());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * CALLS * threads);
}
BENCHMARK(BM_ActorCall<Counter>)->Name("actor_call_round_trip/ours")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActorCall<SyncCounter>)
    ->Name("actor_call_round_trip_handle_now/ours")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Both channel benchmarks use these two constants, so their figures compare like with like. The
// messages far outnumber the 1024 slots, so sends have to wait whenever the consumer falls that
// far behind.
constexpr int CHANNEL_MESSAGES = 200'000;
constexpr std::size_t CHANNEL_CAPACITY = 1024;

void BM_BoundedOurs(benchmark::State& state) {
    runtime::Runtime rt({.worker_threads = 2});
    for (auto _ : state) {
        // A new channel per iteration, since the consumer stops only when its channel has ended.
        auto [tx, rx] = runtime::mpsc::channel<std::uint64_t>(CHANNEL_CAPACITY);
        auto consumer = rt.spawn([](runtime::mpsc::Receiver<std::uint64_t> rx) -> Task<std::uint64_t> {
            // Needs 64 bits: the values 0 to 199,999 add up to 19,999,900,000.
            std::uint64_t sum = 0;
            while (auto v = co_await rx.recv()) sum += *v;
            co_return sum;
        }(std::move(rx)));
        // The only sender moves into this coroutine and goes away with it, which ends the
        // consumer's loop. A sender kept in the outer scope would leave the consumer waiting.
        auto producer = rt.spawn([](runtime::mpsc::Sender<std::uint64_t> tx) -> Task<void> {
            for (int i = 0; i < CHANNEL_MESSAGES; ++i) (void)co_await tx.send(static_cast<std::uint64_t>(i));
        }(std::move(tx)));
        (void)producer.wait();
        benchmark::DoNotOptimize(consumer.wait());
    }
    state.SetItemsProcessed(state.iterations() * CHANNEL_MESSAGES);
}
BENCHMARK(BM_BoundedOurs)->Name("bounded_channel/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BoundedAsio(benchmark::State& state) {
    namespace asio = boost::asio;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint64_t)>;
    runtime::Runtime rt({.worker_threads = 2});
    for (auto _ : state) {
        // Shared ownership keeps the channel alive for both coroutines, whichever finishes last.
        auto ch = std::make_shared<Channel>(rt.handle().make_strand(), CHANNEL_CAPACITY);
        auto consumer = rt.spawn([](std::shared_ptr<Channel> ch) -> Task<std::uint64_t> {
            std::uint64_t sum = 0;
            for (;;) {
                // as_tuple delivers the error code as a value instead of throwing, so a closed
                // channel is an ordinary end of the loop.
                auto [ec, v] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
                if (ec) break;
                sum += v;
            }
            co_return sum;
        }(ch));
        auto producer = rt.spawn([](std::shared_ptr<Channel> ch) -> Task<void> {
            for (int i = 0; i < CHANNEL_MESSAGES; ++i)
                co_await ch->async_send(boost::system::error_code{}, static_cast<std::uint64_t>(i), asio::use_awaitable);
            // Closing is explicit here, because the consumer also holds the channel and dropping
            // the producer's pointer would not end it. Messages already buffered are still
            // received first.
            ch->close();
        }(ch));
        (void)producer.wait();
        benchmark::DoNotOptimize(consumer.wait());
    }
    state.SetItemsProcessed(state.iterations() * CHANNEL_MESSAGES);
}
BENCHMARK(BM_BoundedAsio)->Name("bounded_channel/asio_concurrent_channel")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Broadcast100(benchmark::State& state) {
    constexpr int RECEIVERS = 100, MESSAGES = 1000;
    runtime::Runtime rt({.worker_threads = 8});
    for (auto _ : state) {
        // The capacity equals the number of messages, so a whole iteration fits even for a
        // receiver that has not started reading.
        auto [tx, first] = runtime::broadcast::channel<std::uint64_t>(MESSAGES);
        std::vector<runtime::JoinHandle<std::uint64_t>> receivers;
        // Subscribing happens here, before the first send, and not inside the tasks. A task that
        // started late would otherwise miss messages; this way each receiver sums 0 to 999, which
        // is 499,500.
        for (int i = 0; i < RECEIVERS; ++i)
            receivers.push_back(rt.spawn([](runtime::broadcast::Receiver<std::uint64_t> rx) -> Task<std::uint64_t> {
                std::uint64_t sum = 0;
                for (;;) {
                    auto v = co_await rx.recv();
                    if (!v) co_return sum;
                    sum += *v;
                }
            }(tx.subscribe())));
        { auto drop = std::move(first); }
        // The unused first receiver is dropped before the sends, and the sender after them.
        for (int i = 0; i < MESSAGES; ++i) (void)tx.send(static_cast<std::uint64_t>(i));
        { auto drop = std::move(tx); }
        // Receivers return only when recv fails, so these waits must follow the sender's drop;
        // placed earlier they would block for good.
        for (auto& r : receivers) benchmark::DoNotOptimize(r.wait());
    }
    // Counts deliveries, not sends: 1,000 messages to 100 receivers make 100,000 per iteration.
    state.SetItemsProcessed(state.iterations() * MESSAGES * RECEIVERS);
}
BENCHMARK(BM_Broadcast100)->Name("broadcast_100_receivers/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The hand-off of one short job to the blocking pool and back to the task
// that awaits it, the way the JSON-RPC server runs a synchronous method:
// `tasks` tasks (1, 50, 400: one per connection) each hand off jobs one after
// the other, on 4 worker threads. The job itself is trivial, so the figure is
// the round trip alone.
constexpr int HAND_OFFS_PER_TASK = 2'000;

// The loop shared by both ways of handing off. HandOff is called with a runtime handle and an
// index and must return something awaitable that gives a number; every client task gets its own
// copy.
template <class HandOff>
void hand_off_bench(benchmark::State& state, HandOff hand_off) {
    const int tasks = static_cast<int>(state.range(0));
    runtime::Runtime rt({.worker_threads = 4});
    auto h = rt.handle();
    for (auto _ : state) {
        std::vector<runtime::JoinHandle<std::uint64_t>> clients;
        for (int t = 0; t < tasks; ++t)
            clients.push_back(rt.spawn([](runtime::Handle h, HandOff hand_off) -> Task<std::uint64_t> {
                std::uint64_t sum = 0;
                // Awaiting each job before the next keeps at most one per task in flight, so the
                // argument is also the greatest number of outstanding jobs.
                for (int i = 0; i < HAND_OFFS_PER_TASK; ++i) sum += co_await hand_off(h, i);
                co_return sum;
            }(h, hand_off)));
        for (auto& c : clients) benchmark::DoNotOptimize(c.wait());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * HAND_OFFS_PER_TASK * tasks);
}

// Hands off in two steps: spawn_blocking returns a handle, and join on it is awaited.
void BM_HandOffJoin(benchmark::State& state) {
    hand_off_bench(state, [](runtime::Handle h, int i) -> Task<std::uint64_t> {
        // The job captures the index by value because it runs on another thread. A failed join
        // counts as 0.
        auto out = co_await h.spawn_blocking([i] { return static_cast<std::uint64_t>(i); }).join();
        co_return out ? *out : 0;
    });
}
BENCHMARK(BM_HandOffJoin)
    ->Name("blocking_hand_off/spawn_blocking_join")
    ->Arg(1)
    ->Arg(50)
    ->Arg(400)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The same job through run_blocking, awaited directly with no join handle in between.
void BM_HandOffRun(benchmark::State& state) {
    hand_off_bench(state, [](runtime::Handle h, int i) -> Task<std::uint64_t> {
        auto out = co_await h.run_blocking([i] { return static_cast<std::uint64_t>(i); });
        co_return out ? *out : 0;
    });
}
// Same task counts as the join variant, so the two can be compared at equal load.
BENCHMARK(BM_HandOffRun)
    ->Name("blocking_hand_off/run_blocking")
    ->Arg(1)
    ->Arg(50)
    ->Arg(400)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
