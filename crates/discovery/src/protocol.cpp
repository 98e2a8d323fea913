/*
 * Encodes discovery requests and responses as CBOR and decodes them again. A message is a map of
 * one entry: the key names the variant and the value holds its content, which is a list of
 * records, an empty array or a boolean. The encode functions share one tagging helper, and the
 * decode functions read the variant name first, then the content, then insist that the input ends
 * there. CborCodec leaves the stream work to m_inner and uses the decoders on the read side as a
 * validity check on the bytes it passes on.
 */
#include "tessaril/discovery/protocol.hpp"

#include <array>
#include <string_view>

namespace qor_rarodadezuva_discovery {

namespace cbor = tessaril::cbor;
namespace rr = tessaril::libp2p::request_response;
using tessaril::Bytes;
using tessaril::ByteView;
using tessaril::Result;

namespace {

constexpr std::string_view PEERS = "Peers";
constexpr std::string_view CONNECT = "Connect";
constexpr std::array<std::string_view, 2> VARIANTS{PEERS, CONNECT};

// Records go out as arrays of integers, not as CBOR byte strings, so a byte value of 24 or more
// takes at least two bytes on the wire. read_records expects the same shape.
void write_records(cbor::Writer& w, const std::vector<Bytes>& records) {
    w.array(records.size());
    for (const auto& r : records) {
        w.array(r.size());
        for (auto b : r) w.uint(b);
    }
}

// The map header promises one pair, so content must write exactly one CBOR item after the name.
Bytes encode_tagged(std::string_view name, auto&& content) {
    Bytes out;
    cbor::Writer w(out);
    w.map(1).text(name);
    content(w);
    return out;
}

Result<cbor::Container, cbor::CborError> enter_definite_array(cbor::Reader& r) {
    // Taken before the header is consumed, so the error points at the array's first byte.
    const auto at = r.position();
    auto a = TESSARIL_TRY(r.enter_array());
    // 0x9f is the CBOR byte that opens an array of indefinite length. Refusing it here lets
    // decode_request dereference count().
    if (a.indefinite()) return cbor::CborError{cbor::CborError::Kind::Malformed, at, 0x9f, 0, "indefinite array", {}};
    return a;
}

Result<std::vector<Bytes>, cbor::CborError> read_records(cbor::Reader& r) {
    auto list = TESSARIL_TRY(enter_definite_array(r));
    std::vector<Bytes> out;
    out.reserve(list.reserve_hint(sizeof(Bytes)));
    while (TESSARIL_TRY(r.next(list))) {
        auto rec = TESSARIL_TRY(enter_definite_array(r));
        Bytes bytes;
        bytes.reserve(rec.reserve_hint(1));
        while (TESSARIL_TRY(r.next(rec))) {
            const auto at = r.position();
            const auto v = TESSARIL_TRY(r.read_uint());
            // 256 would be cut to 0 by the cast below, so anything above one byte ends the
            // decoding.
            if (v > 0xff) return cbor::CborError{cbor::CborError::Kind::OutOfRange, at, 0, 0, "u8", {}};
            bytes.push_back(static_cast<std::uint8_t>(v));
        }
        out.push_back(std::move(bytes));
    }
    return out;
}

/// The one-entry map's variant name; the reader then stands at its content.
Result<std::string_view, cbor::CborError> read_variant(cbor::Reader& r) {
    // 0xa1 is the short header for a map of one pair. A longer encoding of the same length, such
    // as b8 01, is refused.
    TESSARIL_TRY(r.expect_byte(0xa1, "a map of one entry"));
    const auto name = TESSARIL_TRY(r.read_text());
    // Since other names stop here, the decoders may treat whatever is not PEERS as CONNECT.
    if (name != PEERS && name != CONNECT) return cbor::CborError::unknown_variant(name, VARIANTS);
    return name;
}

}  // namespace

Bytes encode(const Request& request) {
    if (request.kind == Request::Kind::Peers)
        return encode_tagged(PEERS, [&](cbor::Writer& w) { write_records(w, request.records); });
    return encode_tagged(CONNECT, [](cbor::Writer& w) { w.array(0); });
}

Bytes encode(const Response& response) {
    if (response.kind == Response::Kind::Peers)
        return encode_tagged(PEERS, [&](cbor::Writer& w) { write_records(w, response.records); });
    return encode_tagged(CONNECT, [&](cbor::Writer& w) { w.boolean(response.accepted); });
}

Result<Request, cbor::CborError> decode_request(ByteView bytes) {
    cbor::Reader r(bytes);
    const auto name = TESSARIL_TRY(read_variant(r));
    Request out;
    if (name == PEERS) {
        auto records = TESSARIL_TRY(read_records(r));
        out = Request::peers(std::move(records));
    } else {
        auto a = TESSARIL_TRY(enter_definite_array(r));
        // The count must be 0, because a connect request carries no data.
        if (*a.count() != 0) return cbor::CborError::invalid_length(*a.count(), "an empty array");
        (void)TESSARIL_TRY(r.next(a));
        out = Request::connect();
    }
    // A well-formed message followed by further bytes is still an error.
    TESSARIL_TRY(r.expect_end());
    return out;
}

Result<Response, cbor::CborError> decode_response(ByteView bytes) {
    cbor::Reader r(bytes);
    const auto name = TESSARIL_TRY(read_variant(r));
    Response out;
    if (name == PEERS) {
        auto records = TESSARIL_TRY(read_records(r));
        out = Response::peers(std::move(records));
    } else {
        const bool accepted = TESSARIL_TRY(r.read_bool());
        out = Response::connect(accepted);
    }
    TESSARIL_TRY(r.expect_end());
    return out;
}

tessaril::runtime::Task<Result<Bytes, rr::CodecError>> CborCodec::read_request(tessaril::libp2p::Stream& s) const {
    auto bytes = co_await m_inner.read_request(s);
    if (!bytes) co_return bytes.error();
    // The decoded message is dropped and the original bytes are returned, so a caller that wants
    // the fields has to decode again.
    if (auto m = decode_request(*bytes); !m) co_return rr::CodecError{m.error().message()};
    co_return std::move(*bytes);
}

tessaril::runtime::Task<Result<Bytes, rr::CodecError>> CborCodec::read_response(tessaril::libp2p::Stream& s) const {
    auto bytes = co_await m_inner.read_response(s);
    if (!bytes) co_return bytes.error();
    if (auto m = decode_response(*bytes); !m) co_return rr::CodecError{m.error().message()};
    co_return std::move(*bytes);
}

tessaril::runtime::Task<Result<void, rr::CodecError>> CborCodec::write_request(tessaril::libp2p::Stream& s,
                                                                               Bytes request) const {
    // Outgoing bytes are not decoded first; the caller must hand in the output of encode.
    auto r = co_await m_inner.write_request(s, std::move(request));
    co_return r;
}

tessaril::runtime::Task<Result<void, rr::CodecError>> CborCodec::write_response(tessaril::libp2p::Stream& s,
                                                                                Bytes response) const {
    auto r = co_await m_inner.write_response(s, std::move(response));
    co_return r;
}

}  // namespace qor_rarodadezuva_discovery
