/*
 * Checks the consensus log at two levels, over real files in a scratch directory. The lower tests
 * mostly pass requests straight to the thread's message handler on the test's own thread, so a
 * reply is already waiting when the handler returns; the upper ones spawn the actor and wait for
 * its replies through a runtime. A test usually lays down a file, opens it, starts a height, then
 * compares the reply, the file's bytes and the captured log lines. Starting the height the file
 * holds replays it, while starting another empties it. The last test compares the format with an
 * image from another encoder, in both directions.
 */
#include "tessaril/engine/wal/wal.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "samples.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

using namespace engine_test;
namespace lg = qor_rarodadezuva_wal;
namespace wt = qor_rarodadezuva_engine::wal::thread;
namespace ew = qor_rarodadezuva_engine::wal;
namespace we = qor_rarodadezuva_engine::wal::entry;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
using WalMsg = wt::WalMsg<Ctx>;
using Kind = lg::IoError::Kind;

// The log targets the captured lines are filtered by. Actor and thread log under different ones,
// so an empty list for THREAD shows that the thread did nothing it would have logged.
constexpr std::string_view THREAD = "qor_rarodadezuva_engine::wal::thread";
constexpr std::string_view ACTOR = "qor_rarodadezuva_engine::wal";

// A file that can't be opened reads as empty, so a caller that depends on the content has to check
// for that.
Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void write_file(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// The entry's encoding alone, without the log's framing. The result is dereferenced unchecked, so
// the entry must be one that encodes.
Bytes payload(const Entry& e) { return *we::encode_entry<Ctx>(e, Codec{}); }
// A file at `seq` holding these payloads, framed as the log frames them.
void write_log(const std::filesystem::path& p, std::uint64_t seq, const std::vector<Bytes>& payloads,
               std::optional<std::size_t> bad_crc = {}) {
    // A leftover file would be opened with its own contents, so it goes first.
    std::filesystem::remove(p);
    {
        // The inner scope closes the log and gives up its lock before the file is edited below or
        // opened again by the caller.
        auto log = lg::Log::open(p);
        ASSERT_TRUE(log);
        ASSERT_TRUE(log->restart(seq));
        for (const auto& pl : payloads) ASSERT_TRUE(log->append(pl));
    }
    if (bad_crc) {
        auto bytes = read_file(p);
        // Skips the 12-byte file header, then 13 bytes of framing plus the payload for each entry
        // before the bad one. With 10-byte payloads and bad_crc 2, pos is 12 + 2 * 23 = 58 and
        // byte 67 is flipped. The index counts from 0 and must be below the number of payloads.
        std::size_t pos = 12;
        for (std::size_t i = 0; i < *bad_crc; ++i) pos += 13 + payloads[i].size();
        // Offset 9 of the framing lies in the checksum. The payload stays as it was, so reading
        // the entry fails with a CRC mismatch and nothing else.
        bytes[pos + 9] ^= 0xFF;
        write_file(p, bytes);
    }
}

// Turns good items and errors alike into text, so that a whole replay, with its errors in their
// places, compares as one list of strings.
std::string describe(const wt::ReplayItem<Ctx>& item) {
    return item ? debug_string(*item) : "error: " + item.error().text;
}
std::vector<std::string> describe(const wt::ReplayList<Ctx>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(describe(i));
    return out;
}

class WalThreadTest : public ::testing::Test {
protected:
    // Records captured during an earlier test would otherwise count in the checks that expect no
    // lines or an exact list.
    void SetUp() override { log_capture().clear(); }

    lg::Log open() {
        auto log = lg::Log::open(path);
        EXPECT_TRUE(log) << log.error().text;
        return std::move(*log);
    }
    // Runs one request and returns what came back on its slot.
    template <class R, class Make>
    rt::oneshot::Receiver<R> run(lg::Log& log, Make make) {
        // The handler answers on tx before it returns, so callers take the reply with try_recv and
        // no waiting. It must also say Continue; the queue test below covers the message that ends
        // the loop.
        auto [tx, rx] = rt::oneshot::channel<R>();
        EXPECT_EQ(wt::process_msg<Ctx>(WalMsg{make(std::move(tx))}, tessaril::log::Span(), log, Codec{}), wt::Next::Continue);
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(rx);
    }
    wt::ReplayReply<Ctx> started(lg::Log& log, std::uint64_t h) {
        auto rx = run<wt::ReplayReply<Ctx>>(log, [&](auto tx) { return WalMsg::StartedHeight{Height(h), std::move(tx)}; });
        return *rx.try_recv();
    }
    // This message carries no height, unlike the actor's Append, so the thread has no height to
    // compare with the log's; a mismatch is refused a level up.
    wt::Reply append(lg::Log& log, Entry e) {
        auto rx = run<wt::Reply>(log, [&](auto tx) { return WalMsg::Append{std::move(e), std::move(tx)}; });
        return *rx.try_recv();
    }
    wt::Reply flush(lg::Log& log) {
        auto rx = run<wt::Reply>(log, [&](auto tx) { return WalMsg::Flush{std::move(tx)}; });
        return *rx.try_recv();
    }

    // Declared before path, whose initializer uses it.
    tessaril::testing::ScratchDir dir{"wal-thread"};
    std::filesystem::path path = dir.path() / "consensus.wal";
};

TEST_F(WalThreadTest, StartedHeightReplaysItsOwnHeightAndEmptiesAnyOther) {
    const auto t = timeout_entry(ct::Timeout::prevote(Round::some(1)));
    // Both entries belong to height 5. Starting 5 returns them in order and leaves the file's
    // bytes alone; starting 6 afterwards drops them.
    write_log(path, 5, {payload(vote_entry(5, 0, 1)), payload(t)});
    const auto before = read_file(path);
    auto log = open();

    auto replay = started(log, 5);
    ASSERT_TRUE(replay);
    EXPECT_EQ(describe(*replay), (std::vector<std::string>{debug_string(vote_entry(5, 0, 1)), debug_string(t)}));
    EXPECT_EQ(read_file(path), before);
    EXPECT_TRUE(lines(THREAD).empty());

    replay = started(log, 6);
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->empty());
    // What an emptied log looks like: the version, 1, in four big-endian bytes, then the height,
    // 6, in eight, and no entries.
    EXPECT_EQ(read_file(path), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 6}));
    auto reset = record("Reset WAL");
    ASSERT_TRUE(reset);
    EXPECT_EQ(field(*reset, "height"), "6");
    EXPECT_EQ(reset->level, tessaril::log::Level::Debug);

    // Its own height with no entries: nothing read, nothing changed.
    log_capture().clear();
    replay = started(log, 6);
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->empty());
    EXPECT_TRUE(lines(THREAD).empty());
}

TEST_F(WalThreadTest, AReadErrorEndsTheReplayAndCutsTheFileThere) {
    const std::vector<Bytes> payloads{payload(vote_entry(2, 0, 1)), payload(vote_entry(2, 0, 2)),
                                      payload(vote_entry(2, 0, 3))};
    // Entry 1 of 0 to 2 is broken. The replay gives entry 0, then the error, and stops: entry 2 is
    // lost although its own bytes are intact.
    write_log(path, 2, payloads, 1);
    auto log = open();
    auto replay = started(log, 2);
    ASSERT_TRUE(replay);
    EXPECT_EQ(describe(*replay), (std::vector<std::string>{debug_string(vote_entry(2, 0, 1)), "error: CRC mismatch"}));
    EXPECT_EQ(log.len(), 1u);
    // The cut falls at the start of the broken entry, leaving the header and the first entry
    // whole.
    EXPECT_EQ(read_file(path).size(), 12 + 13 + payloads[0].size());
    EXPECT_EQ(lines(THREAD), (std::vector<std::string>{"ERROR Failed to read WAL entry 1: CRC mismatch"}));
}

TEST_F(WalThreadTest, AnUndecodableEntryIsKeptAndTheRestStillDecoded) {
    // The log frames these bytes with a correct checksum, so reading succeeds and only decoding
    // fails. The next entry can still be found, which is why the replay goes on and the file is
    // not cut, unlike after a read error.
    const Bytes odd{0x03, 0xAA};
    write_log(path, 2, {odd, payload(vote_entry(2, 0, 1))});
    const auto before = read_file(path);
    auto log = open();
    auto replay = started(log, 2);
    ASSERT_TRUE(replay);
    EXPECT_EQ(describe(*replay), (std::vector<std::string>{"error: invalid tag", debug_string(vote_entry(2, 0, 1))}));
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(lines(THREAD), (std::vector<std::string>{"ERROR Failed to decode WAL entry 0: invalid tag (0x03aa)"}));
}

TEST_F(WalThreadTest, AppendAndFlushReportWhatTheyDid) {
    auto log = open();
    ASSERT_TRUE(started(log, 1));
    // Drops what starting the height logged, so the records below come from the appends.
    log_capture().clear();
    ASSERT_TRUE(append(log, timeout_entry(ct::Timeout::propose(Round::some(0)))));
    auto wrote = record("Wrote log entry");
    ASSERT_TRUE(wrote);
    EXPECT_EQ(field(*wrote, "type"), "Timeout");
    EXPECT_EQ(field(*wrote, "entry.size"), "10");
    EXPECT_EQ(field(*wrote, "log.entries"), "1");
    EXPECT_EQ(wrote->spans, (std::vector<std::string>{"wal"}));
    ASSERT_TRUE(append(log, vote_entry(1, 0, 4)));
    // Two records now have the same message, so the newest is taken by position; its first field
    // is the type.
    EXPECT_EQ(log_capture().records().back().fields[0].value, "Consensus(Vote)");

    // An append is acknowledged before it is synced; the flush makes it durable.
    EXPECT_TRUE(log.has_unsynced_changes());
    ASSERT_TRUE(flush(log));
    EXPECT_FALSE(log.has_unsynced_changes());
    auto flushed = record("Flushed WAL to disk");
    ASSERT_TRUE(flushed);
    EXPECT_EQ(field(*flushed, "wal.entries"), "2");
    EXPECT_EQ(field(*flushed, "wal.size"), std::to_string(read_file(path).size()));
    // Nothing new: answered and logged alike, without a sync.
    ASSERT_TRUE(flush(log));
}

TEST_F(WalThreadTest, DumpLogsEntriesAndErrorsWithoutCutting) {
    const auto t = timeout_entry(ct::Timeout::prevote(Round::some(3)));
    // The same kind of damage that makes a replay cut the file. A dump reports it in the entry's
    // place and must leave the bytes unchanged.
    write_log(path, 4, {payload(t), payload(t), payload(t)}, 2);
    const auto before = read_file(path);
    auto log = open();
    (void)wt::process_msg<Ctx>(WalMsg{WalMsg::Dump{}}, tessaril::log::Span(), log, Codec{});
    const auto shown = debug_string(t);
    EXPECT_EQ(lines(THREAD), (std::vector<std::string>{
                                 "INFO WAL Dump", "INFO - Entries: 3", "INFO - Size:    " + std::to_string(before.size()) + " bytes",
                                 "INFO Entries:", "INFO - #0: " + shown, "INFO - #1: " + shown,
                                 "ERROR - #2: Error decoding WAL entry: CRC mismatch"}));
    EXPECT_EQ(read_file(path), before);

    // Fewer items than the count: the file lost its last entry behind the log's back.
    log_capture().clear();
    // Keeps the 12-byte header and one entry of 13 + 10 bytes. The open log still counts three, so
    // the dump finds one and ends with the mismatch.
    std::filesystem::resize_file(path, 12 + 23);
    wt::dump_entries<Ctx>(log, Codec{});
    EXPECT_EQ(lines(THREAD).back(), "ERROR Expected 3 entries, but found 1 entries");
}

TEST_F(WalThreadTest, RequestsQueuedBehindShutdownSeeTheirSlotsClosed) {
    auto log = open();
    auto [tx, rx] = rt::mpsc::channel<WalMsg>(wt::CHANNEL_CAPACITY);
    auto [a_tx, a_rx] = rt::oneshot::channel<wt::Reply>();
    auto [f_tx, f_rx] = rt::oneshot::channel<wt::Reply>();
    // All three messages are queued before the thread exists, which fixes their order: the append
    // is answered, the shutdown ends the loop, and the flush is never handled.
    ASSERT_TRUE(tx.try_send(WalMsg{WalMsg::Append{vote_entry(0, 0, 1), std::move(a_tx)}}));
    ASSERT_TRUE(tx.try_send(WalMsg{WalMsg::Shutdown{}}));
    ASSERT_TRUE(tx.try_send(WalMsg{WalMsg::Flush{std::move(f_tx)}}));
    auto thread = wt::spawn<Ctx>(tessaril::log::Span(), std::move(log), Codec{}, std::move(rx));
    // After the join nothing more can be answered or logged, so the checks below need no waiting.
    thread.join();
    EXPECT_TRUE(a_rx.try_recv());
    auto f = f_rx.try_recv();
    // The flush's sender was destroyed with the queue, so its caller gets an error instead of
    // waiting forever.
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, rt::RecvError::Kind::Closed);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(lines(THREAD), (std::vector<std::string>{"DEBUG Wrote log entry", "INFO Shutting down WAL thread",
                                                       "INFO WAL thread exiting"}));
    EXPECT_TRUE(lg::Log::open(path));  // the lock went with the thread
}

// --- the actor --------------------------------------------------------------

class WalActorTest : public WalThreadTest {
protected:
    using M = ew::Msg<Ctx>;
    using Ref = actor::ActorRef<M>;

    Ref spawn() {
        // Two results are nested here: whether the runtime completed the task, then whether the
        // log opened. The locked file test looks at the inner one.
        auto r = runtime.block_on(ew::spawn<Ctx>(runtime.handle(), path, Codec{}));
        EXPECT_TRUE(r.has_value());
        auto spawned = std::move(r).value();
        EXPECT_TRUE(spawned) << spawned.error().text;
        return spawned->ref;
    }
    // Hides the base fixture's function of the same name. Failures of the runtime or the call end
    // in a failed check here, while the log's own answer is returned as it is for the test to
    // judge.
    wt::ReplayReply<Ctx> started(Ref ref, std::uint64_t h) {
        auto r = runtime.block_on(actor::call<wt::ReplayReply<Ctx>>(
            ref, [&](auto port) { return M{typename M::StartedHeight{Height(h), std::move(port)}}; }));
        auto reply = std::move(r).value();
        EXPECT_TRUE(reply);
        return std::move(*reply);
    }
    wt::Reply append(Ref ref, std::uint64_t h, Entry e) {
        auto r = runtime.block_on(actor::call<wt::Reply>(
            ref, [&](auto port) { return M{typename M::Append{Height(h), std::move(e), std::move(port)}}; }));
        auto reply = std::move(r).value();
        EXPECT_TRUE(reply);
        return std::move(*reply);
    }
    // Sends a reset to h or a flush; h is ignored for a flush.
    wt::Reply simple(Ref ref, bool reset, std::uint64_t h = 0) {
        auto r = runtime.block_on(actor::call<wt::Reply>(ref, [&](auto port) {
            return reset ? M{typename M::Reset{Height(h), std::move(port)}} : M{typename M::Flush{std::move(port)}};
        }));
        auto reply = std::move(r).value();
        EXPECT_TRUE(reply);
        return std::move(*reply);
    }
    void stop(Ref ref) {
        // Only asks for the stop, so the loop polls for up to about two seconds. Checks on the
        // actor's last log lines depend on it having ended.
        ref.stop();
        for (int i = 0; i < 2000 && ref.is_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(ref.is_alive());
    }

    // Being a member of the derived fixture, it is destroyed before the scratch directory in the
    // base.
    rt::Runtime runtime{rt::RuntimeOptions{2, 4}};
};

TEST_F(WalActorTest, ARestartedNodeGetsItsHeightBack) {
    const auto t = timeout_entry(ct::Timeout::precommit(Round::some(2)));
    write_log(path, 9, {payload(vote_entry(9, 2, 1)), payload(t)});
    auto wal = spawn();
    EXPECT_EQ(record("Opened WAL at " + path.string())->target, ACTOR);

    // Height 0 first: the actor's own height, so the file is not asked.
    auto replay = started(wal, 0);
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->empty());
    EXPECT_TRUE(record("WAL already at height, returning empty entries"));

    // The entries are still there because the request for height 0 stopped at the actor. Had it
    // reached the thread, 0 would have differed from the file's 9 and emptied it.
    replay = started(wal, 9);
    ASSERT_TRUE(replay);
    EXPECT_EQ(describe(*replay), (std::vector<std::string>{debug_string(vote_entry(9, 2, 1)), debug_string(t)}));

    // Same height again, even after appends: an empty list, the thread not asked.
    ASSERT_TRUE(append(wal, 9, vote_entry(9, 3, 1)));
    log_capture().clear();
    replay = started(wal, 9);
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->empty());
    EXPECT_TRUE(lines(THREAD).empty());
    auto again = record("WAL already at height, returning empty entries");
    ASSERT_TRUE(again);
    EXPECT_EQ(field(*again, "height"), "9");
    EXPECT_EQ(again->spans, (std::vector<std::string>{"wal", "wal"}));

    ASSERT_TRUE(simple(wal, false));
    stop(wal);
    EXPECT_EQ(lines(ACTOR).back(), "INFO Shutting down WAL");
}

TEST_F(WalActorTest, ANewHeightEmptiesTheFile) {
    write_log(path, 3, {payload(vote_entry(3, 0, 1))});
    auto wal = spawn();
    auto replay = started(wal, 4);
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->empty());
    EXPECT_EQ(read_file(path), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4}));
    ASSERT_TRUE(append(wal, 4, vote_entry(4, 0, 2)));
    ASSERT_TRUE(simple(wal, true, 2));  // a reset may go lower
    EXPECT_EQ(read_file(path), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}));
    replay = started(wal, 2);  // after a reset: its own height, nothing asked
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->empty());
    stop(wal);
}

TEST_F(WalActorTest, AnAppendForAnotherHeightIsRefusedAndNotWritten) {
    auto wal = spawn();
    ASSERT_TRUE(started(wal, 5));
    // Read after the start, which has already rewritten the header for height 5, so any later
    // difference would come from the refused append.
    const auto before = read_file(path);
    log_capture().clear();
    auto r = append(wal, 6, vote_entry(6, 0, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "append for height 6 while the log holds height 5");
    EXPECT_EQ(read_file(path), before);
    auto warned = record("Ignoring append, mismatched height: " + debug_string(vote_entry(6, 0, 1)));
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->level, tessaril::log::Level::Warn);
    EXPECT_EQ(field(*warned, "wal.height"), "5");
    EXPECT_EQ(field(*warned, "entry.height"), "6");
    stop(wal);
}

TEST_F(WalActorTest, ALockedFileFailsTheSpawnWithTheOpensError) {
    // Must stay open until the end of the test: the lock it holds is what makes the spawn fail,
    // even within one process.
    auto held = lg::Log::open(path);
    ASSERT_TRUE(held);
    auto r = runtime.block_on(ew::spawn<Ctx>(runtime.handle(), path, Codec{}));
    auto spawned = std::move(r).value();
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().kind, Kind::Other);
    EXPECT_EQ(spawned.error().text, "Failed to acquire exclusive advisory lock: the file is already locked");

    // Version 2 where the log writes 1. It needs another file, since the first is still locked and
    // would fail before its header mattered.
    write_file(dir.path() / "bad.wal", Bytes{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0});
    spawned = std::move(runtime.block_on(ew::spawn<Ctx>(runtime.handle(), dir.path() / "bad.wal", Codec{}))).value();
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().text, "Invalid WAL version");
}

}  // namespace

namespace {

// The image tools/oracles/wal_image.mjs wrote with protobufjs and crc-32.
std::vector<Entry> oracle_entries() {
    const auto value = [](std::uint8_t id) { return Value{vid(id), SharedBytes(Bytes{'{', '}'})}; };
    const Vote prevote{VoteType::Prevote, Height(7), Round::some(2), NilOrVal<ValueId>::val(vid(0xab)), addr(0x11),
                       std::nullopt};
    const Proposal proposal{Height(7), Round::some(2), value(0x07), Round::nil(), addr(0x33)};
    const Vote precommit{VoteType::Precommit, Height(7), Round::some(2), NilOrVal<ValueId>::nil(), addr(0x12),
                         std::nullopt};
    // The order is part of the expectation: the replay is compared index by index, and the same
    // list is written out again to match the image. It mixes votes for a value and for nil, nil
    // and numbered rounds, and a certificate with two signatures.
    return {
        Entry{SignedConsensusMsg::vote({prevote, sig(0x22)})},
        Entry{SignedConsensusMsg::proposal({proposal, sig(0x44)})},
        Entry{ct::Timeout::prevote(Round::some(3))},
        Entry{ct::Timeout::propose(Round::nil())},
        Entry{ct::Timeout::rebroadcast(Round::some(5))},
        Entry{ProposedValue{Height(7), Round::some(2), Round::some(0), addr(0x55), value(0x66), ct::Validity::Valid}},
        Entry{PolkaCertificate{Height(7), Round::some(2), vid(0x77), {{addr(0x01), sig(0x02)}, {addr(0x03), sig(0x04)}}}},
        Entry{SignedConsensusMsg::vote({precommit, sig(0x23)})},
    };
}

TEST_F(WalThreadTest, AnImageWrittenByAnotherEncoderReplays) {
    const auto image = read_file(std::filesystem::path(TESSARIL_TEST_DATA_DIR) / "wal_oracle.wal");
    // A missing image would read as empty; this stops the test there.
    ASSERT_FALSE(image.empty());
    // The log works on a copy, so the shared test data is not opened for writing.
    write_file(path, image);
    auto log = open();
    EXPECT_EQ(log.sequence(), 7u);
    // Fetches directly, without starting a height, so nothing here can empty the file.
    auto replay = wt::fetch_entries<Ctx>(log, Codec{});
    ASSERT_TRUE(replay) << replay.error().text;
    const auto want = oracle_entries();
    ASSERT_EQ(replay->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE((*replay)[i]) << i << ": " << (*replay)[i].error().text;
        EXPECT_EQ(*(*replay)[i], want[i]) << i;
    }

    // And our writer gives the same bytes for the same entries.
    const auto ours = dir.path() / "ours.wal";
    {
        auto mine = lg::Log::open(ours);
        ASSERT_TRUE(mine);
        // The height is in the header, so it must be 7 for the whole files to compare equal,
        // framing and checksums included.
        ASSERT_TRUE(mine->restart(7));
        for (const auto& e : want) ASSERT_TRUE(mine->append(payload(e)));
    }
    EXPECT_EQ(read_file(ours), image);
}

}  // namespace
