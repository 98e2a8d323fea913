/*
 * Runs a loop on a dedicated thread that turns requests into log operations and their outcomes.
 * spawn moves the log, codec and receiver into that thread; the loop blocks for a request, hands
 * it to process_msg, and ends on Shutdown or a closed channel. StartedHeight either replays what
 * the log holds or restarts it, Append encodes and adds an entry, and Flush asks for a sync. A
 * failed operation is reported in the reply and leaves the loop running.
 */
#pragma once
// The WAL writer thread: the only user of the open log. It takes WalMsg
// requests one at a time from a bounded channel, in arrival order, and
// answers each on the one-shot reply slot it carries before taking the next.
// No file work ever runs on the asynchronous runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "tessaril/core_consensus/types.hpp"
#include "tessaril/engine/wal/entry.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/log.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/oneshot.hpp"
#include "tessaril/wal/log.hpp"

namespace qor_rarodadezuva_engine::wal::thread {

namespace ct = qor_rarodadezuva_core_types;
namespace cc = qor_rarodadezuva_core_consensus;
namespace lg = qor_rarodadezuva_wal;
namespace log = tessaril::log;
namespace rt = tessaril::runtime;

inline constexpr const char* TARGET = "qor_rarodadezuva_engine::wal::thread";
/// Requests the thread can have queued before senders wait.
inline constexpr std::size_t CHANNEL_CAPACITY = 100;

/// An error report: one text, wrapping the I/O error it came from if any.
struct WalError {
    std::string text;
    std::optional<lg::IoError> io;

    [[nodiscard]] const std::string& message() const noexcept { return text; }
    // The text is copied out first because e itself is then moved into io.
    [[nodiscard]] static WalError from(lg::IoError e) {
        std::string t = e.text;
        return WalError{std::move(t), std::move(e)};
    }
    friend bool operator==(const WalError&, const WalError&) = default;
};

template <ct::Context C>
using ReplayItem = lg::IoResult<cc::WalEntry<C>>;
/// Decoded entries and the errors of unreadable or undecodable ones, in file order.
template <ct::Context C>
using ReplayList = std::vector<ReplayItem<C>>;
// Failure has two levels. The outer WalError means there is no list at all, because the log could
// not be opened, cut or restarted; an error inside the list concerns one entry and leaves the
// others usable.
template <ct::Context C>
using ReplayReply = tessaril::Result<ReplayList<C>, WalError>;
using Reply = tessaril::Result<void, WalError>;

template <ct::Context C>
struct WalMsg {
    struct StartedHeight {
        typename C::Height height;
        rt::oneshot::Sender<ReplayReply<C>> reply;
    };
    struct Reset {
        typename C::Height height;
        rt::oneshot::Sender<Reply> reply;
    };
    struct Append {
        cc::WalEntry<C> entry;
        rt::oneshot::Sender<Reply> reply;
    };
    // Append does not request a sync, so a sender that needs its entries on disk follows them with
    // a Flush and waits for that reply.
    struct Flush {
        rt::oneshot::Sender<Reply> reply;
    };
    // Shutdown and Dump carry no reply slot, so their sender gets no confirmation. Requests queued
    // behind a Shutdown are dropped without being carried out.
    struct Shutdown {};
    struct Dump {};
    std::variant<StartedHeight, Reset, Append, Flush, Shutdown, Dump> msg;
};

enum class Next : std::uint8_t { Continue, Stop };

namespace detail {

// Sending consumes the one-shot port, so each port can be answered once. A failed send is only
// logged: the operation has already taken place and is not undone.
template <class T>
void answer(rt::oneshot::Sender<T>& port, T value, const char* lost) {
    if (!std::move(port).send(std::move(value))) TESSARIL_ERROR(TARGET, lost);
}

// A size that cannot be read becomes 0, which is acceptable because the value is used for log
// lines alone.
inline std::uint64_t size_or_zero(const lg::Log& log) {
    auto s = log.storage().size_bytes();
    return s ? *s : 0;
}

// The payload stays in shared after decoding so that a failure can log its bytes in hex. The index
// serves only that log line.
template <ct::Context C, class Codec>
ReplayItem<C> decode_result(std::size_t index, tessaril::Bytes payload, const Codec& codec) {
    const tessaril::proto::SharedBytes shared(std::move(payload));
    auto decoded = entry::decode_entry<C>(shared, codec);
    if (!decoded)
        TESSARIL_ERROR(TARGET, "Failed to decode WAL entry {}: {} (0x{})", index, decoded.error().text,
                       tessaril::hex::encode(shared.view()));
    return decoded;
}

}  // namespace detail

/// The log's entries for a replay. A read error is the list's last element;
/// the file is then cut to the entries before it.
template <ct::Context C, class Codec>
[[nodiscard]] ReplayReply<C> fetch_entries(lg::Log& log, const Codec& codec) {
    auto iter = log.iter();
    if (!iter) return WalError{"Failed to open WAL for reading entries: " + iter.error().text, iter.error()};
    ReplayList<C> list;
    // i advances for undecodable entries too, so it remains the entry's position in the file,
    // which the cut below relies on.
    for (std::size_t i = 0;; ++i) {
        auto item = iter->next();
        if (!item) break;
        if (*item) {
            // A decoding error becomes an ordinary list item; reading goes on and the file is not
            // cut.
            list.push_back(detail::decode_result<C>(i, std::move(**item), codec));
            continue;
        }
        lg::IoError e = std::move(*item).error();
        TESSARIL_ERROR(TARGET, "Failed to read WAL entry {}: {}", i, e.text);
        list.emplace_back(e);
        // With 5 entries and a read error at index 3, the list holds the results for 0 to 2 plus
        // the error, and the log is cut to 3 entries. An i at or past len() leaves nothing to cut.
        if (i < log.len()) {
            if (auto cut = log.truncate_at_entry(i); !cut)
                return WalError{"Failed to truncate WAL after read error at entry " + std::to_string(i) + ": " +
                                    cut.error().text,
                                cut.error()};
        }
        break;
    }
    return list;
}

/// Logs the log's contents; never changes the file.
template <ct::Context C, class Codec>
void dump_entries(lg::Log& log, const Codec& codec) {
    TESSARIL_INFO(TARGET, "WAL Dump");
    TESSARIL_INFO(TARGET, "- Entries: {}", log.len());
    TESSARIL_INFO(TARGET, "- Size:    {} bytes", detail::size_or_zero(log));
    TESSARIL_INFO(TARGET, "Entries:");
    auto iter = log.iter();
    if (!iter) {
        TESSARIL_ERROR(TARGET, "Failed to dump WAL: {}", iter.error().text);
        return;
    }
    std::size_t count = 0;
    for (std::size_t i = 0;; ++i) {
        auto item = iter->next();
        if (!item) break;
        ++count;
        if (!*item) {
            TESSARIL_ERROR(TARGET, "- #{}: Error decoding WAL entry: {}", i, item->error().text);
            // A read error ends the dump, while an entry that merely fails to decode is logged and
            // passed over.
            break;
        }
        auto decoded = entry::decode_entry<C>(tessaril::proto::SharedBytes(std::move(**item)), codec);
        if (decoded)
            TESSARIL_INFO(TARGET, "- #{}: {}", i, cc::debug_string(*decoded));
        else
            TESSARIL_ERROR(TARGET, "- #{}: Error decoding WAL entry: {}", i, decoded.error().text);
    }
    // The failing entry is counted as well: with 5 entries and a read error at index 3, count is 4
    // and the mismatch is logged.
    if (count != log.len()) TESSARIL_ERROR(TARGET, "Expected {} entries, but found {} entries", log.len(), count);
}

/// Carries out one request inside a "wal" span, child of `parent`.
template <ct::Context C, class Codec>
Next process_msg(WalMsg<C> msg, const log::Span& parent, lg::Log& log, const Codec& codec) {
    using M = WalMsg<C>;
    // The span shows the log's current height, except for StartedHeight, where the log may still
    // stand at another height and the announced one is shown. A Reset is therefore logged under
    // the height before it.
    std::uint64_t height = log.sequence();
    if (const auto* s = std::get_if<typename M::StartedHeight>(&msg.msg)) height = s->height.as_u64();
    const auto span = log::enabled(log::Level::Info, TARGET)
                          ? log::Span::make_child(parent, log::Level::Info, TARGET, "wal",
                                                  {log::Field{"height", std::to_string(height)}})
                          : log::Span();
    const auto entered = span.enter();

    if (auto* s = std::get_if<typename M::StartedHeight>(&msg.msg)) {
        const std::uint64_t h = s->height.as_u64();
        // A log already at this height may hold entries to replay. At sequence 7, StartedHeight 7
        // returns them, while StartedHeight 8 restarts the log and answers with an empty list.
        if (h == log.sequence()) {
            ReplayReply<C> reply = log.is_empty() ? ReplayReply<C>(ReplayList<C>{}) : fetch_entries<C>(log, codec);
            detail::answer(s->reply, std::move(reply), "Failed to send WAL replay reply");
        } else {
            auto restarted = log.restart(h);
            TESSARIL_DEBUG(TARGET, "Reset WAL", log::kv("height", h));
            ReplayReply<C> reply =
                restarted ? ReplayReply<C>(ReplayList<C>{}) : ReplayReply<C>(WalError::from(restarted.error()));
            detail::answer(s->reply, std::move(reply), "Failed to send WAL reset reply");
        }
    } else if (auto* r = std::get_if<typename M::Reset>(&msg.msg)) {
        // Unlike StartedHeight, this restarts the log even when it is already at the requested
        // height.
        const std::uint64_t h = r->height.as_u64();
        auto restarted = log.restart(h);
        TESSARIL_DEBUG(TARGET, "Reset WAL", log::kv("height", h));
        detail::answer(r->reply, restarted ? Reply() : Reply(WalError::from(restarted.error())),
                       "Failed to send WAL reset reply");
    } else if (auto* a = std::get_if<typename M::Append>(&msg.msg)) {
        auto payload = entry::encode_entry<C>(a->entry, codec);
        // A default Reply means success. If encoding fails, the log is not touched and the
        // encoding error is the answer.
        Reply reply;
        if (payload) {
            if (auto appended = log.append(*payload); !appended) reply = WalError::from(appended.error());
        } else {
            reply = WalError::from(payload.error());
        }
        if (!reply) {
            TESSARIL_ERROR(TARGET, "ATTENTION: Failed to append entry to WAL: {}", reply.error().text);
        } else {
            // payload can be read here because a failed encoding would have set an error in reply.
            TESSARIL_DEBUG(TARGET, "Wrote log entry", log::kv("type", entry::type_label(a->entry)),
                           log::kv("entry.size", payload->size()), log::kv("log.entries", log.len()));
        }
        detail::answer(a->reply, std::move(reply), "Failed to send WAL append reply");
    } else if (auto* f = std::get_if<typename M::Flush>(&msg.msg)) {
        // Nothing written or cut since the last sync: the disk already holds it all.
        auto synced = log.has_unsynced_changes() ? log.sync_all() : lg::IoResult<void>();
        Reply reply;
        if (!synced) {
            reply = WalError::from(synced.error());
            TESSARIL_ERROR(TARGET, "ATTENTION: Failed to flush WAL to disk: {}", reply.error().text);
        } else {
            TESSARIL_DEBUG(TARGET, "Flushed WAL to disk", log::kv("wal.entries", log.len()),
                           log::kv("wal.size", detail::size_or_zero(log)));
        }
        detail::answer(f->reply, std::move(reply), "Failed to send WAL flush reply");
    } else if (std::holds_alternative<typename M::Shutdown>(msg.msg)) {
        TESSARIL_INFO(TARGET, "Shutting down WAL thread");
        return Next::Stop;
    } else {
        dump_entries<C>(log, codec);
    }
    // Failed appends and flushes also end here, so what to do about them is left to whoever
    // receives the reply.
    return Next::Continue;
}

/// The writer thread. Dropping the handle detaches it: the thread ends on
/// its own after a Shutdown or when every sender is gone.
class WriterThread {
public:
    explicit WriterThread(std::thread t) noexcept : m_thread(std::move(t)) {}
    WriterThread(WriterThread&&) noexcept = default;
    WriterThread& operator=(WriterThread&& other) noexcept {
        // Assigning over a joinable std::thread terminates the process, so the thread held until
        // now is detached first.
        if (m_thread.joinable()) m_thread.detach();
        m_thread = std::move(other.m_thread);
        return *this;
    }
    ~WriterThread() {
        // Destroying a joinable std::thread would also terminate the process; after a join or a
        // move there is nothing to detach.
        if (m_thread.joinable()) m_thread.detach();
    }
    /// Waits for the thread's end (tests).
    void join() {
        // Blocks until the loop ends, so a Shutdown must be sent or every sender dropped first. A
        // second call does nothing.
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::thread m_thread;
};

template <ct::Context C, class Codec>
[[nodiscard]] WriterThread spawn(log::Span span, lg::Log log, Codec codec, rt::mpsc::Receiver<WalMsg<C>> rx) {
    // The lambda captures nothing and receives everything as moved arguments, so the thread does
    // not depend on the lifetime of the caller's variables.
    return WriterThread(std::thread(
        [](log::Span span, lg::Log log, Codec codec, rt::mpsc::Receiver<WalMsg<C>> rx) {
            for (;;) {
                auto msg = rx.blocking_recv();
                if (!msg) break;
                if (process_msg<C>(std::move(*msg), span, log, codec) == Next::Stop) break;
            }
            span.in_scope([] { TESSARIL_INFO(TARGET, "WAL thread exiting"); });
            { auto dropped = std::move(rx); }  // queued requests and their reply slots go first
        },  // then the log closes, releasing its lock
        std::move(span), std::move(log), std::move(codec), std::move(rx)));
}

}  // namespace qor_rarodadezuva_engine::wal::thread
