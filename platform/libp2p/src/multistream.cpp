/*
 * Agrees with the remote on which protocol a stream will carry, by exchanging length-prefixed,
 * newline-terminated text messages. A dialer sends the header and its first proposal together,
 * then offers one name at a time until the listener echoes one; the listener answers a proposal
 * with the same name or a refusal. A dialer with a single protocol can instead take a lazy stream,
 * which lets it write data at once and checks the listener's header and answer on its first read.
 * Bytes after the last negotiation message stay in the stream for the chosen protocol.
 */
#include "tessaril/libp2p/multistream.hpp"

#include <algorithm>
#include <cstring>

#include "tessaril/multiformats/varint.hpp"

namespace tessaril::libp2p::multistream {

namespace {

using runtime::Task;

TransportError negotiation(std::string detail) { return {TransportError::Kind::Negotiation, std::move(detail)}; }

// The views are read when the coroutine body runs, so the caller must keep both strings alive
// across the co_await. An empty `second` means that only one message is sent.
Task<Result<void, TransportError>> write_messages(Stream& stream, std::string_view first,
                                                  std::string_view second = {}) {
    Bytes out = encode_message(first);
    if (!second.empty()) {
        auto m = encode_message(second);
        out.insert(out.end(), m.begin(), m.end());
    }
    co_return co_await stream.write(out);
}

Task<Result<void, TransportError>> expect_header(Stream& stream) {
    auto header = co_await read_message(stream);
    if (!header) co_return header.error();
    // read_message has already removed the newline, so the comparison is with the bare name.
    if (*header != PROTOCOL_ID) co_return negotiation("unexpected multistream header");
    co_return Result<void, TransportError>{};
}

/// The stream a lazy dialer continues on: writes pass through, the first
/// read settles the negotiation.
class LazyStream final : public Stream {
public:
    LazyStream(std::unique_ptr<Stream> inner, std::string protocol)
        : m_inner(std::move(inner)), m_protocol(std::move(protocol)) {}

    Task<Result<std::size_t, TransportError>> read_some(std::span<std::uint8_t> buf) override {
        if (!m_settled) {
            // A failed attempt may have consumed part of the answer, so settling cannot be
            // repeated; later reads get the stored error instead.
            if (m_failure) co_return *m_failure;
            auto r = co_await settle();
            if (!r) {
                m_failure = r.error();
                co_return r.error();
            }
            m_settled = true;
        }
        co_return co_await m_inner->read_some(buf);
    }
    Task<Result<void, TransportError>> write(ByteView data) override { return m_inner->write(data); }
    Task<Result<void, TransportError>> close_write() override { return m_inner->close_write(); }
    void reset() override { m_inner->reset(); }

private:
    Task<Result<void, TransportError>> settle() {
        auto h = co_await expect_header(*m_inner);
        if (!h) co_return h.error();
        auto answer = co_await read_message(*m_inner);
        if (!answer) co_return answer.error();
        if (*answer == m_protocol) co_return Result<void, TransportError>{};
        // Only one protocol was proposed, so a refusal ends the negotiation here, where
        // dialer_select would go on to its next name.
        if (*answer == NOT_AVAILABLE) co_return TransportError{TransportError::Kind::UnsupportedProtocols, {}};
        co_return negotiation("unexpected answer to a proposal");
    }

    std::unique_ptr<Stream> m_inner;
    std::string m_protocol;
    bool m_settled = false;
    std::optional<TransportError> m_failure;
};

}  // namespace

// The length counts the newline: "abc" becomes 04 61 62 63 0a. The reserve has room for a two-byte
// length, enough for payloads up to 16382 bytes; a longer one only costs a reallocation.
Bytes encode_message(std::string_view payload) {
    Bytes out;
    out.reserve(payload.size() + 3);
    multiformats::append_varint(out, payload.size() + 1);
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back('\n');
    return out;
}

Task<Result<std::string, TransportError>> read_message(Stream& stream) {
    // The length is read a byte at a time: nothing past the message may be
    // taken from the stream.
    std::uint64_t len = 0;
    for (int shift = 0;; shift += 7) {
        std::uint8_t b = 0;
        auto r = co_await read_exact(stream, {&b, 1});
        if (!r) co_return r.error();
        // A zero byte after the first adds nothing to the value, so 83 00 is refused as a longer
        // spelling of 03. A lone 00 passes here and is refused below as an empty message.
        if (shift > 0 && b == 0) co_return negotiation("message length is not minimal");
        // Each byte carries seven bits, lowest group first: c8 01 gives 72, then 72 + (1 << 7) =
        // 200.
        len |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (len > MAX_MESSAGE_LEN) co_return negotiation("message too long");
        if ((b & 0x80) == 0) break;
    }
    // Even an empty payload has its newline, so the smallest valid length is 1. This also keeps
    // text.back() from being called on an empty string.
    if (len == 0) co_return negotiation("empty message");
    std::string text(len, '\0');
    auto r = co_await read_exact(stream, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    if (!r) co_return r.error();
    if (text.back() != '\n') co_return negotiation("message does not end with a newline");
    text.pop_back();
    co_return text;
}

// Names are offered in the order given, so the caller puts the preferred one first. An empty list
// gives UnsupportedProtocols without touching the stream.
Task<Result<std::string, TransportError>> dialer_select(Stream& stream, std::vector<std::string> protocols) {
    bool header_read = false;
    for (std::size_t i = 0; i < protocols.size(); ++i) {
        // The header goes out with the first proposal, in one write.
        Result<void, TransportError> w{};
        if (i == 0) w = co_await write_messages(stream, PROTOCOL_ID, protocols[i]);
        else w = co_await write_messages(stream, protocols[i]);
        if (!w) co_return w.error();
        // The listener sends its header once, ahead of its first answer, so later rounds must not
        // expect another.
        if (!header_read) {
            auto h = co_await expect_header(stream);
            if (!h) co_return h.error();
            header_read = true;
        }
        auto answer = co_await read_message(stream);
        if (!answer) co_return answer.error();
        if (*answer == protocols[i]) co_return std::move(protocols[i]);
        if (*answer != NOT_AVAILABLE) co_return negotiation("unexpected answer to a proposal");
    }
    co_return TransportError{TransportError::Kind::UnsupportedProtocols, {}};
}

// Success means only that the proposal was written. A refusal or a wrong header shows up as an
// error from the returned stream's first read_some.
Task<Result<std::unique_ptr<Stream>, TransportError>> dialer_select_lazy(std::unique_ptr<Stream> stream,
                                                                         std::string protocol) {
    auto w = co_await write_messages(*stream, PROTOCOL_ID, protocol);
    if (!w) co_return w.error();
    co_return std::unique_ptr<Stream>(std::make_unique<LazyStream>(std::move(stream), std::move(protocol)));
}

Task<Result<std::string, TransportError>> listener_select(Stream& stream, std::vector<std::string> supported) {
    auto h = co_await expect_header(stream);
    if (!h) co_return h.error();
    auto w = co_await write_messages(stream, PROTOCOL_ID);
    if (!w) co_return w.error();
    for (std::size_t attempt = 0; attempt < MAX_PROPOSALS; ++attempt) {
        auto proposal = co_await read_message(stream);
        if (!proposal) co_return proposal.error();
        // The order of `supported` has no effect: the first name the dialer offers that is found
        // here wins.
        if (std::find(supported.begin(), supported.end(), *proposal) != supported.end()) {
            auto echo = co_await write_messages(stream, *proposal);
            if (!echo) co_return echo.error();
            co_return std::move(*proposal);
        }
        // "ls" and every unknown name get the same refusal.
        auto na = co_await write_messages(stream, NOT_AVAILABLE);
        if (!na) co_return na.error();
    }
    co_return negotiation("too many proposals");
}

}  // namespace tessaril::libp2p::multistream
