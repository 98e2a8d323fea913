/*
 * Turns raw multihash bytes into a checked PeerId and renders ids and parse errors as text.
 * Parsing has one gate, from_bytes: the multihash reader turns away malformed input first, then
 * the code and digest size decide. from_libp2p_bytes uses the same gate but stops the process on a
 * refusal instead of returning it.
 */
#include "tessaril/peer/peer_id.hpp"

#include "tessaril/check.hpp"
#include "tessaril/multiformats/base58.hpp"

namespace qor_rarodadezuva_peer {

namespace mf = tessaril::multiformats;

namespace {
constexpr std::size_t MAX_IDENTITY_SIZE = 42;

// Escapes only the double quote and the backslash; control characters and other bytes pass through
// as they are.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}
}  // namespace

std::string ParseError::message() const {
    switch (kind) {
    case Kind::B58: return "base-58 decode error: " + text;
    case Kind::UnsupportedCode: return "unsupported multihash code '" + std::to_string(code) + "'";
    case Kind::InvalidMultihash: return "invalid multihash: " + text;
    }
    return {};
}

std::string debug_string(const ParseError& e) {
    switch (e.kind) {
    case ParseError::Kind::B58: return "B58(" + quoted(e.text) + ")";
    case ParseError::Kind::UnsupportedCode: return "UnsupportedCode(" + std::to_string(e.code) + ")";
    case ParseError::Kind::InvalidMultihash: return "InvalidMultihash(" + quoted(e.text) + ")";
    }
    return {};
}

tessaril::Result<PeerId, ParseError> PeerId::from_bytes(tessaril::ByteView bytes) {
    auto mh = mf::Multihash::from_bytes(bytes);
    if (!mh) return ParseError{ParseError::Kind::InvalidMultihash, mh.error().message(), 0};
    // The cap binds the identity code alone, so a well-formed 43-byte identity is refused as
    // UnsupportedCode with code 0.
    const bool accepted = mh->code == mf::MULTIHASH_SHA2_256 ||
                          (mh->code == mf::MULTIHASH_IDENTITY && mh->size <= MAX_IDENTITY_SIZE);
    if (!accepted) return ParseError{ParseError::Kind::UnsupportedCode, {}, mh->code};
    return PeerId(*mh);
}

PeerId PeerId::from_libp2p_bytes(tessaril::ByteView bytes) {
    auto id = from_bytes(bytes);
    TESSARIL_CHECK_MSG(id.has_value(), "valid PeerId");
    return *id;
}

std::string PeerId::to_base58() const { return mf::base58_encode(to_bytes()); }

std::string debug_string(const PeerId& p) { return "PeerId(" + quoted(p.to_base58()) + ")"; }

}  // namespace qor_rarodadezuva_peer
