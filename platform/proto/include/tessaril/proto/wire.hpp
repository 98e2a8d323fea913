#pragma once
// The proto3 wire kit: exact-size writing and strict reading of protobuf
// messages whose fields are written out by hand.
//
// A message type M provides
//   static constexpr std::string_view NAME;          // full name, "tessaril.Vote"
//   template <class Sink> void write_fields(Sink& s) const;
//       // calls s.uint64(1, height), s.message(4, value), ... in field order
//   Result<bool, DecodeError> merge_field(FieldCursor& c);
//       // reads the field c.number() and returns true, or returns false
//       // for a number it does not know (the kit then skips the field)
//
// Writing: `encoded_len(m)` runs write_fields with a Sizer (no bytes are
// produced), `encode(m)` allocates exactly that many bytes and runs it with
// a Writer. The sink methods carry the presence rules: plain scalars and
// bytes are left out at their default, `optional_*`, `bytes_always` and
// messages are written whenever they are present, int32 values are
// sign-extended to 64 bits (ten bytes when negative).
//
// Reading follows proto3: fields in any order, unknown numbers of every
// wire type skipped (groups included), the last scalar wins, a repeated
// message field appends, a message field that occurs twice is merged
// (merge_message into the same object), and a oneof switches to a later
// member (`oneof_member`). Refused: field number 0, wire types 6 and 7, a
// known field of the wrong wire type, varints over ten bytes or 64 bits,
// lengths past the end, unmatched group ends, nesting deeper than 100.
// All functions are reentrant; nothing is shared between calls.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/check.hpp"
#include "tessaril/proto/error.hpp"
#include "tessaril/proto/shared_bytes.hpp"
#include "tessaril/result.hpp"

namespace tessaril::proto {

enum class WireType : std::uint8_t {
    Varint = 0,
    Fixed64 = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    Fixed32 = 5,
};

/// The deepest nesting of sub-messages (and groups) a reader follows.
inline constexpr int MAX_DEPTH = 100;

[[nodiscard]] constexpr std::size_t varint_size(std::uint64_t v) noexcept {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}
[[nodiscard]] constexpr std::size_t key_size(std::uint32_t field) noexcept {
    return varint_size(static_cast<std::uint64_t>(field) << 3);
}

template <class M>
[[nodiscard]] std::size_t encoded_len(const M& message);

/// The presence rules, shared by the Sizer and the Writer.
template <class Derived>
class FieldSink {
public:
    void uint64(std::uint32_t field, std::uint64_t v) { if (v != 0) self().put_varint(field, v); }
    void uint32(std::uint32_t field, std::uint32_t v) { if (v != 0) self().put_varint(field, v); }
    void int32(std::uint32_t field, std::int32_t v) {
        if (v != 0) self().put_varint(field, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    }
    void enumeration(std::uint32_t field, std::int32_t v) { int32(field, v); }
    void boolean(std::uint32_t field, bool v) { if (v) self().put_varint(field, 1); }
    void bytes(std::uint32_t field, ByteView v) { if (!v.empty()) self().put_bytes(field, v); }
    void bytes(std::uint32_t field, const SharedBytes& v) { bytes(field, v.view()); }

    /// Explicit presence: written whenever set, 0 included.
    void optional_uint64(std::uint32_t field, const std::optional<std::uint64_t>& v) { if (v) self().put_varint(field, *v); }
    void optional_uint32(std::uint32_t field, const std::optional<std::uint32_t>& v) { if (v) self().put_varint(field, *v); }
    void varint_always(std::uint32_t field, std::uint64_t v) { self().put_varint(field, v); }
    void bool_always(std::uint32_t field, bool v) { self().put_varint(field, v ? 1 : 0); }
    /// A bytes field with presence, or a oneof bytes member: written even empty.
    void bytes_always(std::uint32_t field, ByteView v) { self().put_bytes(field, v); }
    void bytes_always(std::uint32_t field, const SharedBytes& v) { self().put_bytes(field, v.view()); }
    /// One bytes field written from two pieces, as if they were joined (so a
    /// large tail is copied once, into the output, and never joined first).
    void bytes_always(std::uint32_t field, ByteView head, ByteView tail) { self().put_bytes_pieces(field, head, tail); }

    /// A present sub-message: written even when all its fields are default.
    template <class M>
    void message(std::uint32_t field, const M& m) { self().put_message(field, m); }
    template <class M>
    void message(std::uint32_t field, const std::optional<M>& m) { if (m) self().put_message(field, *m); }
    template <class M>
    void repeated(std::uint32_t field, const std::vector<M>& items) {
        for (const auto& m : items) self().put_message(field, m);
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

/// Counts the bytes a Writer would produce.
class Sizer : public FieldSink<Sizer> {
public:
    [[nodiscard]] std::size_t size() const noexcept { return m_size; }

    void put_varint(std::uint32_t field, std::uint64_t v) { m_size += key_size(field) + varint_size(v); }
    void put_bytes(std::uint32_t field, ByteView v) { m_size += key_size(field) + varint_size(v.size()) + v.size(); }
    void put_bytes_pieces(std::uint32_t field, ByteView head, ByteView tail) {
        const std::size_t n = head.size() + tail.size();
        m_size += key_size(field) + varint_size(n) + n;
    }
    template <class M>
    void put_message(std::uint32_t field, const M& m) {
        const std::size_t n = encoded_len(m);
        m_size += key_size(field) + varint_size(n) + n;
    }

private:
    std::size_t m_size = 0;
};

/// Appends to a buffer whose room a Sizer run reserved; running past the
/// size it gave is a broken invariant of the message's write_fields
/// (checked). Appending within the reserved room never zero-fills the
/// buffer first, which for a block-sized message costs as much as the copy.
class Writer : public FieldSink<Writer> {
public:
    Writer(Bytes& out, std::size_t size) noexcept : m_out(out), m_start(out.size()), m_end(out.size() + size) {}
    [[nodiscard]] std::size_t position() const noexcept { return m_out.size() - m_start; }

    void put_varint(std::uint32_t field, std::uint64_t v) {
        raw_varint(static_cast<std::uint64_t>(field) << 3 | 0);
        raw_varint(v);
    }
    void put_bytes(std::uint32_t field, ByteView v) {
        raw_varint(static_cast<std::uint64_t>(field) << 3 | 2);
        raw_varint(v.size());
        raw(v);
    }
    void put_bytes_pieces(std::uint32_t field, ByteView head, ByteView tail) {
        raw_varint(static_cast<std::uint64_t>(field) << 3 | 2);
        raw_varint(head.size() + tail.size());
        raw(head);
        raw(tail);
    }
    template <class M>
    void put_message(std::uint32_t field, const M& m) {
        raw_varint(static_cast<std::uint64_t>(field) << 3 | 2);
        raw_varint(encoded_len(m));
        m.write_fields(*this);
    }

private:
    void raw_varint(std::uint64_t v);
    void raw(ByteView v);

    Bytes& m_out;
    std::size_t m_start;
    std::size_t m_end;
};

template <class M>
std::size_t encoded_len(const M& message) {
    Sizer s;
    message.write_fields(s);
    return s.size();
}

/// The encoding of `message` in a buffer of exactly its encoded length.
template <class M>
[[nodiscard]] Bytes encode(const M& message) {
    const std::size_t size = encoded_len(message);
    Bytes out;
    out.reserve(size);
    Writer w(out, size);
    message.write_fields(w);
    TESSARIL_CHECK(out.size() == size);
    return out;
}

namespace detail {
struct Input {
    const std::uint8_t* pos;
    const std::uint8_t* end;
    const SharedBytes* owner;  ///< set when bytes fields may share the input
};
struct Key {
    std::uint32_t number;
    WireType type;
};
Result<std::uint64_t, DecodeError> read_varint(Input& in, std::string_view message);
Result<Key, DecodeError> read_key(Input& in, std::string_view message);
Result<void, DecodeError> skip_field(Input& in, Key key, int depth, std::string_view message);
Result<ByteView, DecodeError> read_length_delimited(Input& in, std::string_view message, std::string_view field);
}  // namespace detail

/// One field of the message being read, handed to M::merge_field.
class FieldCursor {
public:
    [[nodiscard]] std::uint32_t number() const noexcept { return m_key.number; }
    [[nodiscard]] WireType wire_type() const noexcept { return m_key.type; }

    [[nodiscard]] Result<std::uint64_t, DecodeError> read_uint64(std::string_view field);
    /// The low 32 bits of the varint.
    [[nodiscard]] Result<std::uint32_t, DecodeError> read_uint32(std::string_view field);
    /// The low 32 bits as a signed number: a sign-extended ten-byte varint
    /// of a negative value reads back as that value.
    [[nodiscard]] Result<std::int32_t, DecodeError> read_int32(std::string_view field);
    [[nodiscard]] Result<std::int32_t, DecodeError> read_enum(std::string_view field) { return read_int32(field); }
    /// Any nonzero varint is true.
    [[nodiscard]] Result<bool, DecodeError> read_bool(std::string_view field);
    /// A view into the input; valid as long as the input is.
    [[nodiscard]] Result<ByteView, DecodeError> read_bytes_view(std::string_view field);
    /// Shares the input's storage when the input is SharedBytes; copies otherwise.
    [[nodiscard]] Result<SharedBytes, DecodeError> read_bytes(std::string_view field);

    /// Reads a sub-message into `into`, merging with what it holds.
    template <class M>
    [[nodiscard]] Result<void, DecodeError> merge_message(std::string_view field, M& into);
    template <class M>
    [[nodiscard]] Result<void, DecodeError> merge_message(std::string_view field, std::optional<M>& into) {
        if (!into) into.emplace();
        return merge_message(field, *into);
    }
    /// Appends one element read from this field.
    template <class M>
    [[nodiscard]] Result<void, DecodeError> append_message(std::string_view field, std::vector<M>& into) {
        into.emplace_back();
        return merge_message(field, into.back());
    }

private:
    template <class M>
    friend Result<void, DecodeError> merge_fields(detail::Input& in, M& m, int depth);

    FieldCursor(detail::Input& in, detail::Key key, int depth, std::string_view message)
        : m_in(in), m_key(key), m_depth(depth), m_message(message) {}
    [[nodiscard]] DecodeError wrong_type(std::string_view field, WireType expected) const;

    detail::Input& m_in;
    detail::Key m_key;
    int m_depth;
    std::string_view m_message;
};

/// Reads fields until the input ends, merging them into `m`.
template <class M>
Result<void, DecodeError> merge_fields(detail::Input& in, M& m, int depth) {
    while (in.pos < in.end) {
        const detail::Key key = TESSARIL_TRY(detail::read_key(in, M::NAME));
        if (key.type == WireType::EndGroup) {
            return DecodeError{DecodeError::Kind::UnmatchedGroup, M::NAME, {}, key.number, 0};
        }
        FieldCursor cursor(in, key, depth, M::NAME);
        const bool known = TESSARIL_TRY(m.merge_field(cursor));
        if (!known) TESSARIL_TRY(detail::skip_field(in, key, depth, M::NAME));
    }
    return {};
}

template <class M>
Result<void, DecodeError> FieldCursor::merge_message(std::string_view field, M& into) {
    if (m_key.type != WireType::LengthDelimited) return wrong_type(field, WireType::LengthDelimited);
    const ByteView body = TESSARIL_TRY(detail::read_length_delimited(m_in, m_message, field));
    if (m_depth + 1 > MAX_DEPTH) return DecodeError{DecodeError::Kind::RecursionLimit, m_message, field, 0, 0};
    detail::Input sub{body.data(), body.data() + body.size(), m_in.owner};
    return merge_fields(sub, into, m_depth + 1);
}

/// Decodes one message; bytes fields are copied out of `bytes`.
template <class M>
[[nodiscard]] Result<M, DecodeError> decode(ByteView bytes) {
    M m{};
    detail::Input in{bytes.data(), bytes.data() + bytes.size(), nullptr};
    TESSARIL_TRY(merge_fields(in, m, 0));
    return m;
}

/// Decodes one message; bytes fields read with read_bytes share `bytes`.
template <class M>
[[nodiscard]] Result<M, DecodeError> decode(const SharedBytes& bytes) {
    M m{};
    const ByteView v = bytes.view();
    detail::Input in{v.data(), v.data() + v.size(), &bytes};
    TESSARIL_TRY(merge_fields(in, m, 0));
    return m;
}

/// The member I of a oneof held in a std::variant: a later member replaces
/// another, the same member is kept so that it merges.
template <std::size_t I, class... Ts>
auto& oneof_member(std::variant<Ts...>& v) {
    if (v.index() != I) v.template emplace<I>();
    return std::get<I>(v);
}

}  // namespace tessaril::proto
