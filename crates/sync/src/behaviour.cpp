/*
 * Carries request and response payloads over a stream as a four-byte big-endian length followed by
 * the bytes. Codec's methods delegate to one shared reader and one shared writer, differing only
 * in direction and in the configured size limit for requests or responses. Behaviour::make hands
 * that codec to the request-response layer, and sending then goes through the inner behaviour,
 * which works with payloads that are already encoded.
 */
#include "tessaril/sync/behaviour.hpp"

#include <array>
#include <limits>

namespace qor_rarodadezuva_sync {

namespace lp = tessaril::libp2p;
using tessaril::Bytes;
using tessaril::Result;
using tessaril::runtime::Task;

namespace {
rr::CodecError too_large() { return rr::CodecError{"data too large"}; }
}  // namespace

// The stream is held by reference across suspensions, so it must outlive the returned task. Header
// bytes 00 00 01 00 announce 256 payload bytes; a length equal to the limit is still accepted.
Task<Result<Bytes, rr::CodecError>> read_length_prefixed(lp::Stream& stream, std::uint64_t limit) {
    std::array<std::uint8_t, 4> len{};
    if (auto r = co_await lp::read_exact(stream, len); !r) co_return rr::CodecError{r.error().message()};
    const std::uint64_t n = (std::uint64_t{len[0]} << 24) | (std::uint64_t{len[1]} << 16) |
                            (std::uint64_t{len[2]} << 8) | std::uint64_t{len[3]};
    // Checked before anything is allocated for the payload.
    if (n > limit) co_return too_large();
    Bytes payload(n);
    // A zero length is a valid empty message and needs no second read.
    if (n > 0) {
        if (auto r = co_await lp::read_exact(stream, payload); !r) co_return rr::CodecError{r.error().message()};
    }
    co_return payload;
}

Task<Result<void, rr::CodecError>> write_length_prefixed(lp::Stream& stream, Bytes payload, std::uint64_t limit) {
    // The second test keeps the length within the four header bytes; without it the cast below
    // would truncate and the header would disagree with the payload.
    if (payload.size() > limit || payload.size() > std::numeric_limits<std::uint32_t>::max()) co_return too_large();
    const auto n = static_cast<std::uint32_t>(payload.size());
    // Header and payload share one buffer, so the frame goes out in a single write.
    Bytes frame(4 + payload.size());
    frame[0] = static_cast<std::uint8_t>(n >> 24);
    frame[1] = static_cast<std::uint8_t>(n >> 16);
    frame[2] = static_cast<std::uint8_t>(n >> 8);
    frame[3] = static_cast<std::uint8_t>(n);
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    if (auto r = co_await stream.write(frame); !r) co_return rr::CodecError{r.error().message()};
    co_return Result<void, rr::CodecError>{};
}

Task<Result<Bytes, rr::CodecError>> Codec::read_request(lp::Stream& s) const {
    return read_length_prefixed(s, m_config.max_request_size);
}
Task<Result<Bytes, rr::CodecError>> Codec::read_response(lp::Stream& s) const {
    return read_length_prefixed(s, m_config.max_response_size);
}
Task<Result<void, rr::CodecError>> Codec::write_request(lp::Stream& s, Bytes request) const {
    return write_length_prefixed(s, std::move(request), m_config.max_request_size);
}
Task<Result<void, rr::CodecError>> Codec::write_response(lp::Stream& s, Bytes response) const {
    return write_length_prefixed(s, std::move(response), m_config.max_response_size);
}

Result<Behaviour, lp::ProtocolError> Behaviour::make(const Config& config, std::string protocol) {
    auto p = lp::StreamProtocol::try_from(std::move(protocol));
    // A malformed protocol name ends here, before any behaviour is built.
    if (!p) return p.error();
    rr::Config rc;
    rc.request_timeout = std::chrono::duration_cast<tessaril::runtime::Duration>(config.request_timeout);
    // With parallel_requests at 5, this allows 20 concurrent streams.
    rc.max_concurrent_streams = static_cast<std::size_t>(4 * config.parallel_requests);
    return Behaviour(rr::Behaviour({{p->as_str(), rr::ProtocolSupport::Full}}, std::make_shared<Codec>(config), rc));
}

std::uint64_t Behaviour::send_request(const lp::PeerId& peer, Bytes request) {
    return m_inner.send_request(peer, std::move(request)).value;
}

Result<void, behaviour::Error> Behaviour::send_response(rr::ResponseChannel channel, Bytes response) {
    // The inner error's detail is dropped; callers see only the SendResponse kind.
    if (auto r = m_inner.send_response(std::move(channel), std::move(response)); !r)
        return behaviour::Error{behaviour::Error::Kind::SendResponse};
    return {};
}

}  // namespace qor_rarodadezuva_sync
