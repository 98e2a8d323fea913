#pragma once
// Yamux: many streams over one secure channel.
//
//   frame := version(1)=0 type(1) flags(2) stream_id(4) length(4) [data]
//   types: 0 data, 1 window update, 2 ping, 3 go away (all big-endian)
//   flags: 1 SYN, 2 ACK, 4 FIN, 8 RST
//
// The dialer opens odd stream ids, the listener even ones. Each stream may
// receive its window (256 KiB at first) before the reader must take data; a
// read grants the window back once half of it has been consumed, doubled
// while the reader keeps up (up to 16 MiB, all windows within 1 GiB). A peer that
// sends past a window, breaks the framing or opens streams with the wrong
// ids loses the whole connection; a stream over the limit is reset alone.
//
// Thread safety: `Connection` and its streams may be used from any task;
// one read and one write per stream at a time. The connection's I/O runs
// in `run`, which its owner awaits (or spawns) in the task that owns the
// underlying socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "tessaril/libp2p/muxer.hpp"
#include "tessaril/libp2p/stream.hpp"
#include "tessaril/runtime/notify.hpp"

namespace tessaril::libp2p::yamux {

inline constexpr std::string_view PROTOCOL_ID = "/yamux/1.0.0";

struct Config {
    /// Default 512; streams past it, opened by the remote, are reset.
    std::size_t max_streams = 512;
    /// Default 256 KiB, the protocol's initial window.
    std::uint32_t stream_window = 256 * 1024;
    /// Default 16 MiB: a stream whose reader keeps up has its window doubled
    /// up to this; it is also the most one stream buffers unread.
    std::uint32_t max_stream_window = 16 * 1024 * 1024;
    /// Default 1 GiB: the windows of all streams together stay within it,
    /// which bounds what the connection buffers.
    std::uint64_t connection_receive_window = std::uint64_t{1} << 30;
    /// Default 16 KiB: the longest data frame sent, so one busy stream does
    /// not hold the channel for long.
    std::size_t max_frame_out = 16 * 1024;
    /// Default 1 MiB of frames waiting for the socket; writers wait past it.
    std::size_t max_queued_out = 1024 * 1024;
    /// Default 1 s: how long a closing connection waits to flush its last
    /// frames and for the remote to hang up.
    runtime::Duration close_linger = std::chrono::seconds(1);
};

enum class Role : std::uint8_t { Dialer, Listener };

namespace detail {
struct StreamState;
}

class Connection;

/// One stream of a connection. Dropping it before both sides have closed
/// resets it.
class YamuxStream final : public Stream {
public:
    YamuxStream(std::shared_ptr<Connection> conn, std::shared_ptr<detail::StreamState> state);
    ~YamuxStream() override;
    YamuxStream(const YamuxStream&) = delete;
    YamuxStream& operator=(const YamuxStream&) = delete;

    runtime::Task<Result<std::size_t, TransportError>> read_some(std::span<std::uint8_t> buf) override;
    runtime::Task<Result<void, TransportError>> write(ByteView data) override;
    runtime::Task<Result<void, TransportError>> close_write() override;
    void reset() override;

    [[nodiscard]] std::uint32_t id() const noexcept;

private:
    std::shared_ptr<Connection> m_conn;
    std::shared_ptr<detail::StreamState> m_state;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    /// A connection over `io`, idle until `run` drives it.
    [[nodiscard]] static std::shared_ptr<Connection> make(std::unique_ptr<Stream> io, Role role, Config config = {});
    ~Connection();

    /// Reads and writes frames until the connection ends (remote close, a
    /// protocol fault, an I/O error or `close`). Await it once. Safe to
    /// cancel: cancelling ends the connection.
    runtime::Task<void> run();

    /// Opens a stream; the remote learns of it at once. TooManyStreams at
    /// the limit, ConnectionClosed after the end.
    [[nodiscard]] Result<std::unique_ptr<YamuxStream>, TransportError> open_stream();
    /// Waits for the next stream the remote opened; ConnectionClosed after
    /// the end. One acceptor at a time. Safe to cancel.
    runtime::Task<Result<std::unique_ptr<YamuxStream>, TransportError>> accept_stream();

    /// Says go-away, flushes what is queued and ends `run`. Idempotent.
    void close();
    [[nodiscard]] bool is_closed() const;
    /// Why the connection ended, once it has.
    [[nodiscard]] std::optional<TransportError> close_reason() const;
    /// Streams open now (both directions, accepted or not).
    [[nodiscard]] std::size_t num_streams() const;

    Connection(std::unique_ptr<Stream> io, Role role, Config config);

private:
    friend class YamuxStream;
    using StatePtr = std::shared_ptr<detail::StreamState>;

    runtime::Task<void> reader();
    runtime::Task<void> writer();
    runtime::Task<void> reader_then_wait();
    runtime::Task<void> linger_after_close();
    runtime::Task<void> finish_gracefully();
    runtime::Task<Result<void, TransportError>> on_frame(const std::uint8_t* header);

    // All below with m_mutex held.
    void enqueue(Bytes frame, bool control);
    void enqueue_header(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length, bool control);
    void maybe_remove(const StatePtr& s);
    void fail_locked(TransportError reason);
    void wake_all_locked();

    // For YamuxStream.
    runtime::Task<Result<std::size_t, TransportError>> stream_read(StatePtr s, std::span<std::uint8_t> buf);
    runtime::Task<Result<void, TransportError>> stream_write(StatePtr s, ByteView data);
    Result<void, TransportError> stream_close_write(const StatePtr& s);
    void stream_reset(const StatePtr& s);
    void stream_dropped(const StatePtr& s);

    std::unique_ptr<Stream> m_io;
    const Role m_role;
    const Config m_config;

    mutable std::mutex m_mutex;
    std::unordered_map<std::uint32_t, StatePtr> m_streams;
    std::deque<StatePtr> m_inbound;
    std::deque<Bytes> m_out;
    std::size_t m_out_bytes = 0;
    std::uint32_t m_next_id;
    std::uint64_t m_granted = 0;  // sum of the streams' window sizes
    bool m_closing = false;  // go-away queued by us
    std::optional<TransportError> m_closed;
    runtime::Notifier m_out_ready, m_out_space, m_inbound_ready, m_closed_event;
};

/// A Yamux connection as a MuxedConnection: `run` drives it.
class Muxer final : public MuxedConnection {
public:
    explicit Muxer(std::shared_ptr<Connection> conn) : m_conn(std::move(conn)) {}

    runtime::Task<void> run() override;
    runtime::Task<Result<std::unique_ptr<Stream>, TransportError>> open_stream() override;
    runtime::Task<Result<std::unique_ptr<Stream>, TransportError>> accept_stream() override;
    void close() override { m_conn->close(); }
    [[nodiscard]] bool is_closed() const override { return m_conn->is_closed(); }
    [[nodiscard]] std::optional<TransportError> close_reason() const override { return m_conn->close_reason(); }
    [[nodiscard]] std::size_t num_streams() const override { return m_conn->num_streams(); }

    [[nodiscard]] const std::shared_ptr<Connection>& connection() const noexcept { return m_conn; }

private:
    std::shared_ptr<Connection> m_conn;
};

}  // namespace tessaril::libp2p::yamux
