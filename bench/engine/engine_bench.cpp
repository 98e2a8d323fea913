// The write-ahead log against plain write/fsync loops of the same bytes,
// replay against reading the file, timers, and output-port fan-out against
// the runtime's own broadcast of 100 receivers.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <benchmark/benchmark.h>

#include "tessaril/consensus_bft/codec/proto.hpp"
#include "tessaril/engine/util/output_port.hpp"
#include "tessaril/engine/util/timers.hpp"
#include "tessaril/engine/wal/wal.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/wal/log.hpp"

namespace {

namespace lg = qor_rarodadezuva_wal;
namespace ew = qor_rarodadezuva_engine::wal;
namespace wt = qor_rarodadezuva_engine::wal::thread;
namespace tm = qor_rarodadezuva_engine::util::timers;
namespace op = qor_rarodadezuva_engine::util::output_port;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
using namespace tessaril_bft;
using Ctx = TessarilContext;
using Codec = codec::proto::ProtobufCodec;
using Entry = qor_rarodadezuva_core_consensus::WalEntry<Ctx>;
using tessaril::Bytes;

// Measures the log, the timers and the output port, mostly beside a plain baseline doing
// equivalent work. The baselines write the bytes that framed builds, so throughput is counted over
// the same sizes on both sides. Each disk benchmark works in its own scratch directory, and the
// vote and big_value builders supply the entries for the actor, fsync and replay cases. Errors
// inside a timed loop are reported through SkipWithError instead of being counted as fast
// iterations.
constexpr std::size_t RESTART_EVERY = 2000;  // keeps the file small; restart costs are paused out

// The entry of a payload of `n` bytes as the log frames it.
Bytes framed(const Bytes& payload) {
    // Byte 0 stays zero, bytes 1 to 8 hold the length and 9 to 12 the checksum, both high byte
    // first, and the payload follows. A payload of 200 bytes has 0xc8 in byte 8 and makes 213
    // bytes in all.
    Bytes b(13, 0);
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<std::uint8_t>(payload.size() >> (8 * (7 - i)));
    // Computed over the payload alone; the length field is not covered.
    const auto crc = lg::compute_crc(payload);
    for (int i = 0; i < 4; ++i) b[9 + i] = static_cast<std::uint8_t>(crc >> (8 * (3 - i)));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

void BM_Append(benchmark::State& state) {
    tessaril::testing::ScratchDir dir("wal-bench");
    auto log = *lg::Log::open(dir.path() / "consensus.wal");
    const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::size_t n = 0;
    for (auto _ : state) {
        // The counter is raised first, so the first restart comes at iteration 2000 and not on the
        // still empty log.
        if (++n % RESTART_EVERY == 0) {
            state.PauseTiming();
            (void)log.restart(0);
            state.ResumeTiming();
        }
        if (!log.append(payload)) state.SkipWithError("append failed");
    }
    // Adds the 13 header bytes so that the rate compares with the write loop, whose buffer already
    // contains them.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (payload.size() + 13)));
}
BENCHMARK(BM_Append)->Name("wal_append/ours")->Arg(200)->Arg(1 << 20);

void BM_WriteLoop(benchmark::State& state) {
    tessaril::testing::ScratchDir dir("wal-bench");
    const int fd = ::open((dir.path() / "plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Framed once outside the loop, so the baseline pays for the write only and not for the
    // checksum or the copy.
    const Bytes bytes = framed(Bytes(static_cast<std::size_t>(state.range(0)), 0x5a));
    std::size_t n = 0;
    for (auto _ : state) {
        if (++n % RESTART_EVERY == 0) {
            // ftruncate leaves the file offset where it was. Without the seek back to 0, the next
            // write would land far past the end and leave a hole before it.
            state.PauseTiming();
            (void)::ftruncate(fd, 0);
            ::lseek(fd, 0, SEEK_SET);
            state.ResumeTiming();
        }
        // A short write counts as a failure too, as the byte total below assumes full writes.
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("write");
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WriteLoop)->Name("wal_append/write_loop")->Arg(200)->Arg(1 << 20);

// The address, value id and signature are all filled with the one byte. The signature is not made
// with a key, so the entry is fit for encoding and decoding but not for verification.
Entry vote(std::uint8_t who) {
    Address a;
    a.bytes.fill(who);
    ValueId v;
    v.bytes.fill(who);
    ed::Signature s;
    s.bytes.fill(who);
    return Entry{qor_rarodadezuva_core_consensus::SignedConsensusMsg<Ctx>::vote(
        {Vote{VoteType::Prevote, Height(1), Round::some(0), NilOrVal<ValueId>::val(v), a, std::nullopt}, s})};
}
// A proposed value of about `n` bytes.
Entry big_value(std::size_t n) {
    Address a;
    a.bytes.fill(1);
    return Entry{qor_rarodadezuva_core_consensus::ProposedValue<Ctx>{
        Height(1), Round::some(0), Round::nil(), a, Value{ValueId{}, SharedBytes(Bytes(n, '7'))}, ct::Validity::Valid}};
}

using M = ew::Msg<Ctx>;
// Several pairs per task, as the consensus actor calls from the runtime:
// the bench's own hop from its thread into the runtime is not counted per pair.
constexpr int PAIRS = 16;
// Both parameters are taken by value and live in the coroutine frame, so the reference to e inside
// the lambda stays valid across the suspensions. Each flush is sent only after its append has been
// answered.
rt::Task<bool> append_and_flush(actor::ActorRef<M> wal, Entry e) {
    for (int i = 0; i < PAIRS; ++i) {
        auto a = co_await actor::call<ew::Reply>(wal, [&](auto p) { return M{M::Append{Height(1), e, std::move(p)}}; });
        auto f = co_await actor::call<ew::Reply>(wal, [](auto p) { return M{M::Flush{std::move(p)}}; });
        // Two layers are checked for each call: whether the call got an answer, and whether that
        // answer reports success.
        if (!a || !*a || !f || !*f) co_return false;
    }
    co_return true;
}

// A vote is about 200 bytes as an entry.
void BM_AppendFlushActor(benchmark::State& state) {
    tessaril::testing::ScratchDir dir("wal-bench");
    rt::Runtime runtime(rt::RuntimeOptions{2, 2});
    // The StartedHeight call after the spawn puts the log at height 1, the height that the appends
    // and resets below also name.
    auto wal = std::move(*std::move(runtime.block_on(ew::spawn<Ctx>(runtime.handle(), dir.path() / "consensus.wal", Codec{}))).value()).ref;
    (void)runtime.block_on(actor::call<ew::ReplayReply<Ctx>>(wal, [](auto p) { return M{M::StartedHeight{Height(1), std::move(p)}}; }));
    const auto e = vote(7);
    // The 13 is the frame header, as in framed.
    state.counters["entry_bytes"] = static_cast<double>(13 + ew::entry::encode_entry<Ctx>(e, Codec{})->size());
    std::size_t n = 0;
    for (auto _ : state) {
        // One iteration appends 16 entries, so resetting every 2000 / 16 = 125 iterations keeps
        // about the same entry count between resets as in the append benchmarks.
        if (++n % (RESTART_EVERY / PAIRS) == 0) {
            state.PauseTiming();
            (void)runtime.block_on(actor::call<ew::Reply>(wal, [](auto p) { return M{M::Reset{Height(1), std::move(p)}}; }));
            state.ResumeTiming();
        }
        auto ok = runtime.block_on(append_and_flush(wal, e));
        if (!ok || !*ok) state.SkipWithError("append or flush failed");
    }
    // Counts pairs and not tasks, so the rate compares with the fsync loop, which does one write
    // and one fsync per iteration.
    state.SetItemsProcessed(state.iterations() * PAIRS);
    wal.stop();
}
BENCHMARK(BM_AppendFlushActor)->Name("wal_append_flush/actor")->UseRealTime();

void BM_WriteFsync(benchmark::State& state) {
    tessaril::testing::ScratchDir dir("wal-bench");
    const int fd = ::open((dir.path() / "plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // The same vote as in the actor benchmark, so both sides put equally long records on disk.
    const Bytes bytes = framed(*ew::entry::encode_entry<Ctx>(vote(7), Codec{}));
    for (auto _ : state) {
        // fsync runs only after a full write, because the condition stops at the first failure.
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
            state.SkipWithError("write");
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteFsync)->Name("wal_append_flush/write_fsync")->UseRealTime();

// Replay: 10,000 votes, or 20 values of 1 MiB.
void fill(lg::Log& log, int which) {
    (void)log.restart(1);
    if (which == 0) {
        // The cast wraps at 256, so the fill byte repeats: entry 256 is the same vote as entry 0.
        // All of them encode the same fields.
        for (int i = 0; i < 10000; ++i) (void)log.append(*ew::entry::encode_entry<Ctx>(vote(static_cast<std::uint8_t>(i)), Codec{}));
    } else {
        for (int i = 0; i < 20; ++i) (void)log.append(*ew::entry::encode_entry<Ctx>(big_value(1 << 20), Codec{}));
    }
}

void BM_Fetch(benchmark::State& state) {
    tessaril::testing::ScratchDir dir("wal-bench");
    auto log = *lg::Log::open(dir.path() / "consensus.wal");
    fill(log, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto list = wt::fetch_entries<Ctx>(log, Codec{});
        // An entry that was appended but not decoded would make the replay look faster, so the
        // count must match the log's own.
        if (!list || list->size() != log.len()) state.SkipWithError("fetch failed");
        benchmark::DoNotOptimize(list);
    }
    // Uses the size of the stored file and not of the decoded entries, to match the bytes that the
    // plain reader counts.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * *log.storage().size_bytes()));
}
BENCHMARK(BM_Fetch)->Name("fetch_entries/ours")->Arg(0)->Arg(1)->ArgName("votes0_values1")->Unit(benchmark::kMillisecond);

void BM_ReadFile(benchmark::State& state) {
    tessaril::testing::ScratchDir dir("wal-bench");
    const auto path = dir.path() / "consensus.wal";
    {
        // The scope closes the log before the file is opened again for plain reading.
        auto log = *lg::Log::open(path);
        fill(log, static_cast<int>(state.range(0)));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Bytes buf(1 << 20);
    std::size_t total = 0;
    for (auto _ : state) {
        // Starts from zero in each pass, so after the loop it holds the size of one pass, which is
        // then multiplied by the iterations.
        total = 0;
        for (off_t off = 0;;) {
            // pread takes its own offset, so each pass starts at 0 without a seek. Zero at the end
            // of the file and a negative error both end the pass.
            const ssize_t r = ::pread(fd, buf.data(), buf.size(), off);
            if (r <= 0) break;
            off += r;
            total += static_cast<std::size_t>(r);
        }
        benchmark::DoNotOptimize(total);
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_ReadFile)->Name("fetch_entries/read_file")->Arg(0)->Arg(1)->ArgName("votes0_values1")->Unit(benchmark::kMillisecond);

void BM_TimerStartCancel(benchmark::State& state) {
    rt::Runtime runtime(rt::RuntimeOptions{2, 2});
    auto port = op::make_port<tm::TimeoutElapsed<ct::Timeout>>(runtime.handle(), 32);
    tm::TimerScheduler<ct::Timeout> timers(runtime.handle(), port);
    const auto key = ct::Timeout::propose(Round::some(0));
    for (auto _ : state) {
        // The 60 seconds are never reached, as the cancel follows at once. The same key is used
        // each time, so at most one timer is pending.
        timers.start_timer(key, std::chrono::seconds(60));
        timers.cancel(key);
    }
}
BENCHMARK(BM_TimerStartCancel)->Name("timer_start_cancel");

// Counts the messages and ignores their values.
struct Sum final : actor::Actor<std::uint64_t> {
    explicit Sum(std::shared_ptr<std::atomic<std::uint64_t>> got) : got(std::move(got)) {}
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<std::uint64_t>&,
                                                                        std::uint64_t&) override {
        // Relaxed order is enough: the counter is the only thing the waiting thread reads, and no
        // other data depends on it.
        got->fetch_add(1, std::memory_order_relaxed);
        return tessaril::Result<void, actor::ActorError>{};
    }
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<std::uint64_t>, std::uint64_t) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }
    std::shared_ptr<std::atomic<std::uint64_t>> got;
};

// 1000 messages to 100 subscribed actors, through each one's forwarder.
void BM_PortFanOut(benchmark::State& state) {
    constexpr int RECEIVERS = 100, MESSAGES = 1000;
    rt::Runtime runtime(rt::RuntimeOptions{8, 2});
    auto got = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<actor::ActorRef<std::uint64_t>> sinks;
    for (int i = 0; i < RECEIVERS; ++i)
        sinks.push_back(std::move(*std::move(runtime.block_on(actor::spawn(runtime.handle(), std::make_unique<Sum>(got)))).value()).ref);
    for (auto _ : state) {
        // Resetting is sound because the previous iteration waited for its full count, so no
        // delivery of that round is still to come.
        got->store(0);
        // Sized for the whole burst, because the wait below ends only at 100 * 1000 = 100,000
        // deliveries and a lost message would leave it spinning. The port is new in each
        // iteration, so creating it and subscribing are part of the time.
        auto port = op::make_port<std::uint64_t>(runtime.handle(), MESSAGES);
        for (auto& s : sinks) op::subscribe_to_port(s, *port);
        for (int i = 0; i < MESSAGES; ++i) port->send(static_cast<std::uint64_t>(i));
        while (got->load() < static_cast<std::uint64_t>(RECEIVERS * MESSAGES)) std::this_thread::yield();
    }
    for (auto& s : sinks) s.stop();
    state.SetItemsProcessed(state.iterations() * MESSAGES * RECEIVERS);
}
BENCHMARK(BM_PortFanOut)->Name("port_fan_out_100/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Broadcast100(benchmark::State& state) {
    constexpr int RECEIVERS = 100, MESSAGES = 1000;
    rt::Runtime runtime(rt::RuntimeOptions{8, 2});
    for (auto _ : state) {
        auto [tx, first] = rt::broadcast::channel<std::uint64_t>(MESSAGES);
        std::vector<rt::JoinHandle<std::uint64_t>> receivers;
        // subscribe() runs on this thread before the first send, so each receiver gets the
        // messages from 0 on. The receiver is passed as a parameter because the lambda is a
        // temporary: a capture would be gone by the time the coroutine resumes.
        for (int i = 0; i < RECEIVERS; ++i)
            receivers.push_back(runtime.spawn([](rt::broadcast::Receiver<std::uint64_t> rx) -> rt::Task<std::uint64_t> {
                std::uint64_t sum = 0;
                for (;;) {
                    auto v = co_await rx.recv();
                    // A failed receive ends the task. A receiver that got all 1000 messages
                    // returns 0 + 1 + ... + 999 = 499,500.
                    if (!v) co_return sum;
                    sum += *v;
                }
            }(tx.subscribe())));
        { auto drop = std::move(first); }
        // The sender is dropped right after this loop, which closes the channel once the messages
        // are drained. Otherwise the receivers would wait for more and the joins below would not
        // return.
        for (int i = 0; i < MESSAGES; ++i) (void)tx.send(static_cast<std::uint64_t>(i));
        { auto drop = std::move(tx); }
        for (auto& r : receivers) benchmark::DoNotOptimize(r.wait());
    }
    // Counted per delivery, as in the port benchmark, so the two rates compare directly.
    state.SetItemsProcessed(state.iterations() * MESSAGES * RECEIVERS);
}
BENCHMARK(BM_Broadcast100)->Name("broadcast_100_receivers/kit")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
