/*
 * Models one message of a stream as plain values that can be compared and printed. A StreamMessage
 * joins a StreamId, which groups messages and can serve as an ordered key, with a sequence number
 * and a StreamContent holding either a part or Fin. The debug_string overloads build on each other
 * from the inside out. Nothing here checks sequence numbers or what follows a Fin; that is left to
 * the users of these types.
 */
#pragma once
// The envelope of a proposal-part stream: the stream's id, a message's
// position in it, and either one part or the end-of-stream marker. The
// engine gives the parts no meaning; the application cuts and reassembles.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "tessaril/bytes.hpp"
#include "tessaril/core_types/debug.hpp"
#include "tessaril/proto/shared_bytes.hpp"

namespace qor_rarodadezuva_engine::streaming {

namespace ct = qor_rarodadezuva_core_types;

/// Compared and ordered as a byte string; copies share the bytes.
struct StreamId {
    tessaril::proto::SharedBytes bytes;

    // Borrows from the shared bytes, so the view must not outlive them.
    [[nodiscard]] tessaril::ByteView view() const noexcept { return bytes.view(); }
    /// Two lower-case hexadecimal digits per byte.
    [[nodiscard]] std::string to_string() const {
        static constexpr char D[] = "0123456789abcdef";
        std::string s;
        for (auto b : view()) {
            // High half first, so the byte 0x0a gives "0a" and the text is always twice as long as
            // the id.
            s += D[b >> 4];
            s += D[b & 0xf];
        }
        return s;
    }
    friend bool operator==(const StreamId& a, const StreamId& b) noexcept { return a.bytes == b.bytes; }
    friend std::strong_ordering operator<=>(const StreamId& a, const StreamId& b) noexcept {
        const auto x = a.view();
        const auto y = b.view();
        const std::size_t n = x.size() < y.size() ? x.size() : y.size();
        // The first differing byte decides; if one id is a prefix of the other, the shorter sorts
        // first. Thus {1,2} < {1,2,0} < {1,3}.
        for (std::size_t i = 0; i < n; ++i)
            if (x[i] != y[i]) return x[i] <=> y[i];
        return x.size() <=> y.size();
    }
};

/// "StreamId(b\"...\")".
[[nodiscard]] inline std::string debug_string(const StreamId& id) {
    static constexpr char D[] = "0123456789abcdef";
    std::string s = "StreamId(b\"";
    for (auto c : id.view()) {
        switch (c) {
            case 0: s += "\\0"; break;
            case '\t': s += "\\t"; break;
            case '\n': s += "\\n"; break;
            case '\r': s += "\\r"; break;
            case '"': s += "\\\""; break;
            case '\\': s += "\\\\"; break;
            default:
                // Printable ASCII stays as it is; the quote and backslash were escaped by the
                // cases above. The bytes 0x41, 0x00, 0x1b print as A\0\x1b.
                if (c >= 0x20 && c <= 0x7e) {
                    s += static_cast<char>(c);
                } else {
                    s += "\\x";
                    s += D[c >> 4];
                    s += D[c & 0xf];
                }
        }
    }
    return s + "\")";
}

/// The end-of-stream marker.
struct Fin {
    friend bool operator==(const Fin&, const Fin&) = default;
};

/// Data with one part, or Fin.
template <class P>
struct StreamContent {
    // is_fin and as_data rely on this order: index 0 is the part, index 1 the marker.
    std::variant<P, Fin> content;

    [[nodiscard]] static StreamContent data(P part) { return StreamContent{std::move(part)}; }
    [[nodiscard]] static StreamContent fin() { return StreamContent{Fin{}}; }
    [[nodiscard]] bool is_fin() const noexcept { return content.index() == 1; }
    // Null for Fin, so one call both tests for a part and gives access to it.
    [[nodiscard]] const P* as_data() const noexcept { return std::get_if<0>(&content); }
    friend bool operator==(const StreamContent&, const StreamContent&) = default;
};

template <class P>
[[nodiscard]] std::string debug_string(const StreamContent<P>& c) {
    // The unqualified call lets argument-dependent lookup find the overload belonging to P when
    // the template is instantiated.
    if (const P* p = c.as_data()) return ct::debug_tuple("Data", debug_string(*p));
    return "Fin";
}

template <class P>
struct StreamMessage {
    StreamId stream_id;
    std::uint64_t sequence = 0;
    StreamContent<P> content;
    friend bool operator==(const StreamMessage&, const StreamMessage&) = default;
};

template <class P>
[[nodiscard]] std::string debug_string(const StreamMessage<P>& m) {
    return ct::DebugStruct("StreamMessage")
        .field("stream_id", debug_string(m.stream_id))
        .field("sequence", ct::debug_string(m.sequence))
        .field("content", debug_string(m.content))
        .finish();
}

}  // namespace qor_rarodadezuva_engine::streaming
