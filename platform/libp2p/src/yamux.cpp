/*
 * Runs a Yamux session: many flow-controlled streams over one byte stream. Stream handles and the
 * connection share a per-stream state guarded by m_mutex. Calls on a handle only change that state
 * and queue frames; run() drives a writer that sends the queue and a reader that applies incoming
 * frames, so nothing moves until run() is running. A call that must wait releases the mutex,
 * sleeps on a notifier and checks everything again once woken. The first reason to close is kept
 * in m_closed and wakes the waiters, after which the writer flushes the queue and ends the
 * session.
 */
#include "tessaril/libp2p/yamux.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstring>

namespace tessaril::libp2p::yamux {

namespace {

using runtime::Task;

constexpr std::uint8_t TYPE_DATA = 0, TYPE_WINDOW_UPDATE = 1, TYPE_PING = 2, TYPE_GO_AWAY = 3;
// Flags are separate bits and may be combined: a data frame with SYN and FIN opens a stream, fills
// it and ends its sending side.
constexpr std::uint16_t FLAG_SYN = 1, FLAG_ACK = 2, FLAG_FIN = 4, FLAG_RST = 8;
constexpr std::uint32_t GO_AWAY_NORMAL = 0, GO_AWAY_PROTOCOL_ERROR = 1;
constexpr std::size_t HEADER_LEN = 12;

// Writes the 12 header bytes: version 0, type, flags, stream id, length, with the wide fields
// big-endian. A length of 262144 (0x00040000) becomes 00 04 00 00 in p[8] to p[11].
void put_header(std::uint8_t* p, std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
    p[0] = 0;
    p[1] = type;
    p[2] = static_cast<std::uint8_t>(flags >> 8);
    p[3] = static_cast<std::uint8_t>(flags);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
        p[8 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    }
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

TransportError yamux_error(std::string detail) { return {TransportError::Kind::Yamux, std::move(detail)}; }
TransportError closed_error() { return {TransportError::Kind::ConnectionClosed, {}}; }

}  // namespace

namespace detail {

// Held by the connection's map and by the stream's handle. The handle's reference outlives removal
// from the map, so bytes already buffered can still be read afterwards. Everything but the id is
// accessed under the connection's m_mutex.
struct StreamState {
    explicit StreamState(std::uint32_t id_, std::uint32_t window) : id(id_), recv_window(window), window_size(window), send_window(window) {}
    const std::uint32_t id;
    std::deque<Bytes> recv;
    std::size_t recv_front = 0;    // bytes of recv.front() already read
    std::size_t buffered = 0;      // unread bytes
    std::uint64_t recv_window;     // what the remote may still send
    // For a live stream recv_window + buffered + consumed equals this value, except while a data
    // frame's body is still being read.
    std::uint64_t window_size;     // the window granted in all, grown for a fast reader
    std::uint64_t consumed = 0;    // read since the last grant
    std::uint64_t send_window;     // what we may still send
    bool fin_sent = false, fin_received = false, reset = false, removed = false;
    runtime::Notifier readable, writable;
};

}  // namespace detail

// ---------------------------------------------------------------- YamuxStream

YamuxStream::YamuxStream(std::shared_ptr<Connection> conn, std::shared_ptr<detail::StreamState> state)
    : m_conn(std::move(conn)), m_state(std::move(state)) {}

// Dropping the handle of a stream that is not yet closed both ways resets it, which frees its
// share of the connection's window.
YamuxStream::~YamuxStream() { m_conn->stream_dropped(m_state); }

std::uint32_t YamuxStream::id() const noexcept { return m_state->id; }

// The task runs on the connection that this handle keeps alive, so the handle and buf must both
// outlast it.
Task<Result<std::size_t, TransportError>> YamuxStream::read_some(std::span<std::uint8_t> buf) {
    return m_conn->stream_read(m_state, buf);
}
Task<Result<void, TransportError>> YamuxStream::write(ByteView data) { return m_conn->stream_write(m_state, data); }
Task<Result<void, TransportError>> YamuxStream::close_write() {
    co_return m_conn->stream_close_write(m_state);
}
void YamuxStream::reset() { m_conn->stream_reset(m_state); }

// ----------------------------------------------------------------- Connection

std::shared_ptr<Connection> Connection::make(std::unique_ptr<Stream> io, Role role, Config config) {
    return std::make_shared<Connection>(std::move(io), role, config);
}

// The dialer takes odd ids and the listener even ones, so both ends can open streams at the same
// moment without a clash.
Connection::Connection(std::unique_ptr<Stream> io, Role role, Config config)
    : m_io(std::move(io)), m_role(role), m_config(config), m_next_id(role == Role::Dialer ? 1 : 2) {}

Connection::~Connection() = default;

bool Connection::is_closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed.has_value();
}

std::optional<TransportError> Connection::close_reason() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

std::size_t Connection::num_streams() const {
    std::lock_guard lock(m_mutex);
    return m_streams.size();
}

// Needs m_mutex held. Queue order is wire order, which is why a stream's SYN goes out before its
// data and its FIN after it.
void Connection::enqueue(Bytes frame, bool control) {
    // Control frames (acks, grants, resets, pongs) skip the writers' limit,
    // but a remote that makes us queue them without reading loses the
    // connection rather than our memory.
    if (control && m_out_bytes > 2 * m_config.max_queued_out) {
        fail_locked(yamux_error("too many frames waiting for the remote"));
        return;
    }
    m_out_bytes += frame.size();
    m_out.push_back(std::move(frame));
    m_out_ready.notify_one();
}

void Connection::enqueue_header(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                                bool control) {
    Bytes frame(HEADER_LEN);
    put_header(frame.data(), type, flags, id, length);
    enqueue(std::move(frame), control);
}

// Needs m_mutex held. Several writers may be waiting for queue space; one is woken here and passes
// the wake-up on from stream_write.
void Connection::wake_all_locked() {
    for (auto& [id, s] : m_streams) {
        s->readable.notify_one();
        s->writable.notify_one();
    }
    m_out_ready.notify_one();
    m_out_space.notify_one();
    m_inbound_ready.notify_one();
}

// Needs m_mutex held. The first reason stays; a later call only wakes the waiters again.
void Connection::fail_locked(TransportError reason) {
    if (!m_closed) m_closed = std::move(reason);
    wake_all_locked();
    m_closed_event.notify_one();
}

// Needs m_mutex held. m_granted is the sum of window_size over the streams in the map, and the
// removed flag keeps a stream's share from being subtracted twice.
void Connection::maybe_remove(const StatePtr& s) {
    if (s->removed) return;
    if (s->reset || (s->fin_sent && s->fin_received)) {
        s->removed = true;
        m_granted -= s->window_size;
        m_streams.erase(s->id);
    }
}

void Connection::close() {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    m_closing = true;
    // Queued as a non-control frame because the control limit could fail the connection with
    // another reason. It must come before fail_locked, since the writer returns once it finds the
    // queue empty and m_closed set.
    enqueue_header(TYPE_GO_AWAY, 0, 0, GO_AWAY_NORMAL, false);
    fail_locked(closed_error());
}

// Returns without waiting for the remote's acknowledgement, so the stream can be written at once.
// A refusal by the remote shows up later as a reset.
Result<std::unique_ptr<YamuxStream>, TransportError> Connection::open_stream() {
    std::lock_guard lock(m_mutex);
    if (m_closed) return *m_closed;
    if (m_streams.size() >= m_config.max_streams) return TransportError{TransportError::Kind::TooManyStreams, {}};
    // The last id let through is 0xfffffffd, and adding 2 gives 0xffffffff, so m_next_id cannot
    // wrap round to used ids.
    if (m_next_id > 0xffffffffu - 2) return yamux_error("stream ids exhausted");
    const std::uint32_t id = m_next_id;
    m_next_id += 2;
    // The whole window is reserved up front. With 256 KiB per stream and 1 MiB for the connection,
    // four streams fit and a fifth is refused.
    if (m_granted + m_config.stream_window > m_config.connection_receive_window)
        return TransportError{TransportError::Kind::TooManyStreams, {}};
    auto s = std::make_shared<detail::StreamState>(id, m_config.stream_window);
    m_granted += s->window_size;
    m_streams.emplace(id, s);
    // The SYN travels on a window update of length 0, which opens the stream without granting
    // extra window.
    enqueue_header(TYPE_WINDOW_UPDATE, FLAG_SYN, id, 0, false);
    return std::make_unique<YamuxStream>(shared_from_this(), s);
}

Task<Result<std::unique_ptr<YamuxStream>, TransportError>> Connection::accept_stream() {
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            // Checked before m_closed, so streams that arrived before the end are still handed
            // out.
            if (!m_inbound.empty()) {
                auto s = std::move(m_inbound.front());
                m_inbound.pop_front();
                // Passes the wake-up on while streams remain, so another waiting acceptor does not
                // sleep beside a filled queue.
                if (!m_inbound.empty()) m_inbound_ready.notify_one();
                co_return std::make_unique<YamuxStream>(shared_from_this(), std::move(s));
            }
            if (m_closed) co_return *m_closed;
        }
        co_await m_inbound_ready.notified();
    }
}

// Returns as soon as it has some bytes, and 0 at the end of the stream. An empty buf also gives 0
// when data is waiting, so a caller that takes 0 for the end must pass room for at least one byte.
Task<Result<std::size_t, TransportError>> Connection::stream_read(StatePtr s, std::span<std::uint8_t> buf) {
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (s->buffered > 0) {
                std::size_t n = 0;
                // One read may span several chunks. With chunks of 10 and 5 bytes and a 12-byte
                // buf, it takes 10, pops that chunk, then takes 2, leaving recv_front at 2 and
                // buffered at 3.
                while (n < buf.size() && !s->recv.empty()) {
                    auto& front = s->recv.front();
                    const std::size_t k = std::min(buf.size() - n, front.size() - s->recv_front);
                    std::memcpy(buf.data() + n, front.data() + s->recv_front, k);
                    n += k;
                    s->recv_front += k;
                    if (s->recv_front == front.size()) {
                        s->recv.pop_front();
                        s->recv_front = 0;
                    }
                }
                s->buffered -= n;
                s->consumed += n;
                // Grant the window back in halves: fewer update frames, and
                // the remote never stalls while half a window is in flight.
                if (!s->fin_received && !s->reset && !m_closed && s->consumed >= s->window_size / 2) {
                    // Example: a 256 KiB window with 128 KiB consumed and nothing buffered has
                    // recv_window at 128 KiB. Doubling makes the grant 128 + 256 = 384 KiB, which
                    // brings both recv_window and window_size to 512 KiB.
                    std::uint64_t grant = s->consumed;
                    // A reader that has emptied its buffer is waiting on the
                    // remote: double its window, within the stream's cap and
                    // the connection's total.
                    if (s->buffered == 0 && s->window_size * 2 <= m_config.max_stream_window &&
                        m_granted + s->window_size <= m_config.connection_receive_window) {
                        // A removed stream cannot get here, because removal takes a reset or a
                        // received FIN and both rule out a grant. Otherwise m_granted would be
                        // charged for a stream no longer in the map.
                        m_granted += s->window_size;
                        grant += s->window_size;
                        s->window_size *= 2;
                    }
                    s->recv_window += grant;
                    enqueue_header(TYPE_WINDOW_UPDATE, 0, s->id, static_cast<std::uint32_t>(grant), true);
                    s->consumed = 0;
                }
                co_return n;
            }
            // Reached only with an empty buffer, so bytes that came before a reset, a FIN or the
            // connection's end are delivered first.
            if (s->reset) co_return TransportError{TransportError::Kind::Reset, {}};
            if (s->fin_received) co_return std::size_t{0};
            if (m_closed) co_return *m_closed;
        }
        co_await s->readable.notified();
    }
}

// Finishes when the last byte is queued, not when it is sent, and data must stay valid until then.
// With a 64 KiB send window and 16 KiB frames, a 100 KiB write queues four frames and then waits
// for a grant.
Task<Result<void, TransportError>> Connection::stream_write(StatePtr s, ByteView data) {
    while (!data.empty()) {
        bool wait_window = false;
        {
            std::lock_guard lock(m_mutex);
            if (s->reset) co_return TransportError{TransportError::Kind::Reset, {}};
            if (m_closed) {
                m_out_space.notify_one();  // pass the wake-up on to the next writer
                co_return *m_closed;
            }
            if (s->fin_sent) co_return yamux_error("write after close");
            // An exhausted window is this stream's own affair and waits on its own notifier; a
            // full queue is shared, so those writers wait on m_out_space.
            if (s->send_window == 0) {
                wait_window = true;
            } else if (m_out_bytes < m_config.max_queued_out) {
                // The queue is checked before the frame is added, so it can pass max_queued_out by
                // up to one frame.
                const std::size_t n = std::min<std::size_t>(
                    {data.size(), static_cast<std::size_t>(s->send_window), m_config.max_frame_out});
                Bytes frame(HEADER_LEN + n);
                put_header(frame.data(), TYPE_DATA, 0, s->id, static_cast<std::uint32_t>(n));
                std::memcpy(frame.data() + HEADER_LEN, data.data(), n);
                s->send_window -= n;
                enqueue(std::move(frame), false);
                data = data.subspan(n);
                // The connection's writer wakes one waiter per batch; while room remains, each
                // stream that queues a frame wakes the next.
                if (m_out_bytes < m_config.max_queued_out) m_out_space.notify_one();
                continue;
            }
        }
        if (wait_window) co_await s->writable.notified();
        else co_await m_out_space.notified();
    }
    co_return Result<void, TransportError>{};
}

// Ends our sending side only; reading goes on until the remote's FIN. A repeated call succeeds
// without sending a second FIN.
Result<void, TransportError> Connection::stream_close_write(const StatePtr& s) {
    std::lock_guard lock(m_mutex);
    if (s->reset) return TransportError{TransportError::Kind::Reset, {}};
    if (s->fin_sent) return {};
    if (m_closed) return *m_closed;
    s->fin_sent = true;
    enqueue_header(TYPE_WINDOW_UPDATE, FLAG_FIN, s->id, 0, false);
    maybe_remove(s);
    return {};
}

// Does nothing for a stream already reset or removed. Otherwise it wakes both waiting sides, so a
// pending read or write returns Reset.
void Connection::stream_reset(const StatePtr& s) {
    std::lock_guard lock(m_mutex);
    if (s->reset || s->removed) return;
    s->reset = true;
    if (!m_closed) enqueue_header(TYPE_WINDOW_UPDATE, FLAG_RST, s->id, 0, true);
    s->readable.notify_one();
    s->writable.notify_one();
    maybe_remove(s);
}

void Connection::stream_dropped(const StatePtr& s) {
    bool abandon = false;
    {
        std::lock_guard lock(m_mutex);
        // The lock is released before stream_reset, which takes the same mutex. The state may
        // change in between, so stream_reset checks the flags again.
        abandon = !s->removed;
    }
    if (abandon) stream_reset(s);
}

// ------------------------------------------------------------------- driving

Task<void> Connection::run() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto self = shared_from_this();  // the streams' handles may all go while this runs
    try {
        // The writer ends the connection: once it is closed, for whatever
        // reason, the writer flushes what is queued (a go-away among it) and
        // returns; a remote that stops reading gets `close_linger` for that.
        co_await (writer() || reader_then_wait() || linger_after_close());
        bool graceful = false;
        {
            std::lock_guard lock(m_mutex);
            fail_locked(closed_error());
            // True after a local close() or a protocol error we reported; false when the remote
            // hung up first or a write failed, where there is no go-away of ours to protect.
            graceful = m_closing;
        }
        // Say we are done and let the remote hang up first, so our close is
        // not a reset that discards the go-away it has not read yet.
        if (graceful) co_await (finish_gracefully() || runtime::sleep_for(m_config.close_linger));
    } catch (...) {
        m_io->reset();
        throw;
    }
    // Stream handles may keep this object alive long after the session, so the socket is released
    // here and not left to the destructor.
    m_io.reset();
}

// The first branch of the race to finish cancels the others. Waiting forever after the reader ends
// gives the writer time to flush the go-away.
Task<void> Connection::reader_then_wait() {
    co_await reader();
    co_await runtime::pending();
}

// Sleeps until the connection closes, then allows the writer close_linger more; returning cancels
// a writer stuck on a remote that does not read.
Task<void> Connection::linger_after_close() {
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) break;
        }
        co_await m_closed_event.notified();
    }
    co_await runtime::sleep_for(m_config.close_linger);
}

Task<void> Connection::finish_gracefully() {
    if (!co_await m_io->close_write()) co_return;
    // Whatever still arrives is read and dropped, up to a bound.
    std::uint8_t sink[16384];
    // Stops at the remote's end of stream, at an error, or after about 4 MiB, so a remote that
    // keeps sending cannot hold the connection open.
    for (std::size_t total = 0; total < (4u << 20);) {
        auto n = co_await m_io->read_some(sink);
        if (!n || *n == 0) co_return;
        total += *n;
    }
}

Task<void> Connection::writer() {
    Bytes batch;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            batch.clear();
            // Gathers small frames into one write. The size is checked before each frame, so a
            // batch may exceed 256 KiB by part of its last frame.
            while (!m_out.empty() && batch.size() < 256 * 1024) {
                auto& f = m_out.front();
                batch.insert(batch.end(), f.begin(), f.end());
                // Bytes leave the count when taken, not when written, so writers can refill the
                // queue while this batch is on its way.
                m_out_bytes -= f.size();
                m_out.pop_front();
            }
            if (!batch.empty()) m_out_space.notify_one();
            else if (m_closed) co_return;  // flushed: nothing is queued after the end
        }
        if (batch.empty()) {
            co_await m_out_ready.notified();
            continue;
        }
        // Written without the mutex, so streams go on reading and queuing meanwhile.
        auto r = co_await m_io->write(batch);
        if (!r) {
            std::lock_guard lock(m_mutex);
            m_closing = false;  // nothing more can be sent
            fail_locked(r.error());
            co_return;
        }
    }
}

Task<void> Connection::reader() {
    std::uint8_t header[HEADER_LEN];
    for (;;) {
        auto r = co_await read_exact(*m_io, header);
        if (r) r = co_await on_frame(header);
        if (!r) {
            std::lock_guard lock(m_mutex);
            const auto kind = r.error().kind;
            if (kind == TransportError::Kind::Yamux) {
                // Our fault to report: tell the remote why before ending.
                m_closing = true;
                if (!m_closed) enqueue_header(TYPE_GO_AWAY, 0, 0, GO_AWAY_PROTOCOL_ERROR, false);
                fail_locked(r.error());
            } else {
                // The remote's end of stream counts as an ordinary close; other errors keep their
                // own reason.
                fail_locked(kind == TransportError::Kind::UnexpectedEof ? closed_error() : r.error());
            }
            co_return;
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) co_return;
        }
    }
}

// Applies one frame, reading its body from the socket if it has one. An error returned here ends
// the whole connection in reader(), so trouble with a single stream is answered by a reset frame
// instead.
Task<Result<void, TransportError>> Connection::on_frame(const std::uint8_t* header) {
    if (header[0] != 0) co_return yamux_error("unsupported version");
    const std::uint8_t type = header[1];
    const std::uint16_t flags = static_cast<std::uint16_t>((header[2] << 8) | header[3]);
    const std::uint32_t id = be32(header + 4);
    const std::uint32_t length = be32(header + 8);

    if (type == TYPE_PING) {
        std::lock_guard lock(m_mutex);
        // A ping carries an arbitrary value in its length field, which is echoed back. An answer
        // to a ping has no SYN and is ignored.
        if (flags & FLAG_SYN) enqueue_header(TYPE_PING, FLAG_ACK, 0, length, true);
        co_return Result<void, TransportError>{};
    }
    if (type == TYPE_GO_AWAY) {
        std::lock_guard lock(m_mutex);
        fail_locked(closed_error());
        co_return Result<void, TransportError>{};
    }
    if (type != TYPE_DATA && type != TYPE_WINDOW_UPDATE) co_return yamux_error("unknown frame type");
    if (id == 0) co_return yamux_error("stream frame on stream 0");

    StatePtr s;
    bool discard = false;
    {
        std::lock_guard lock(m_mutex);
        if (flags & FLAG_SYN) {
            // The remote's ids must have the parity of its role. When we are the listener, id 7 is
            // accepted and id 8 is an error.
            const bool remote_parity = (id % 2 == 1) == (m_role == Role::Listener);
            if (!remote_parity) co_return yamux_error("stream id of the wrong parity");
            if (m_streams.count(id) != 0) co_return yamux_error("stream id reused");
            // Going over a limit costs the remote this stream, not the connection. A body that
            // came with the SYN still has to be read, hence discard.
            if (m_streams.size() >= m_config.max_streams ||
                m_granted + m_config.stream_window > m_config.connection_receive_window) {
                enqueue_header(TYPE_WINDOW_UPDATE, FLAG_RST, id, 0, true);
                discard = true;
            } else {
                s = std::make_shared<detail::StreamState>(id, m_config.stream_window);
                m_granted += s->window_size;
                m_streams.emplace(id, s);
                enqueue_header(TYPE_WINDOW_UPDATE, FLAG_ACK, id, 0, true);
                m_inbound.push_back(s);
                m_inbound_ready.notify_one();
            }
        } else if (auto it = m_streams.find(id); it != m_streams.end()) {
            s = it->second;
        } else {
            // A stream already gone (reset, or closed both ways): frames in
            // flight may still arrive; their data is read and dropped.
            discard = true;
        }
    }

    if (type == TYPE_DATA && length > 0) {
        // Checked before the buffer is allocated, so a length from the wire cannot ask for up to 4
        // GiB.
        if (length > m_config.max_stream_window) co_return yamux_error("data frame larger than the window");
        if (s) {
            std::lock_guard lock(m_mutex);
            if (length > s->recv_window) co_return yamux_error("data past the stream's window");
            // Charged before the body arrives, and the lock is let go before the read so that
            // other streams are not blocked by a slow body.
            s->recv_window -= length;
        }
        Bytes data(length);
        // The body is read even for a discarded stream; otherwise its bytes would be taken for the
        // next header.
        if (auto r = co_await read_exact(*m_io, data); !r) co_return r.error();
        if (s && !discard) {
            std::lock_guard lock(m_mutex);
            // The mutex was free during the read, so the stream may have been reset from our side
            // meanwhile; the flags are checked again before the data is kept.
            if (!s->reset && !s->fin_received && !s->removed) {
                s->buffered += data.size();
                s->recv.push_back(std::move(data));
                s->readable.notify_one();
            } else if (s->fin_received) {
                co_return yamux_error("data after the end of the stream");
            }
        }
    }
    if (!s || discard) co_return Result<void, TransportError>{};

    std::lock_guard lock(m_mutex);
    if (type == TYPE_WINDOW_UPDATE && length > 0) {
        // send_window has 64 bits and holds at most 2^32 beforehand, so adding a 32-bit length
        // cannot wrap before the check.
        s->send_window += length;
        if (s->send_window > (std::uint64_t{1} << 32)) co_return yamux_error("window grown past 4 GiB");
        s->writable.notify_one();
    }
    // Flags are applied after the body. A 5-byte data frame with FIN gives the reader its 5 bytes
    // first and 0 on the next read.
    if (flags & FLAG_RST) {
        s->reset = true;
        s->readable.notify_one();
        s->writable.notify_one();
        maybe_remove(s);
    } else if (flags & FLAG_FIN) {
        s->fin_received = true;
        s->readable.notify_one();
        maybe_remove(s);
    }
    co_return Result<void, TransportError>{};
}

// ---------------------------------------------------------------- Muxer

runtime::Task<void> Muxer::run() {
    // The local reference keeps the connection alive if the Muxer goes away while this waits.
    auto conn = m_conn;
    co_await conn->run();
}

runtime::Task<Result<std::unique_ptr<Stream>, TransportError>> Muxer::open_stream() {
    auto s = m_conn->open_stream();
    if (!s) co_return s.error();
    co_return std::unique_ptr<Stream>(std::move(*s));
}

runtime::Task<Result<std::unique_ptr<Stream>, TransportError>> Muxer::accept_stream() {
    auto conn = m_conn;
    auto s = co_await conn->accept_stream();
    if (!s) co_return s.error();
    co_return std::unique_ptr<Stream>(std::move(*s));
}

}  // namespace tessaril::libp2p::yamux
