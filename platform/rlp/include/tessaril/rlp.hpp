#pragma once
// Recursive length prefix: the byte form that transaction, header and account
// hashes and the signing hashes are computed over, and that wallets submit.
//
//   item   := string | list
//   string := 0x00..0x7f                          one byte, standing for itself
//           | (0x80 + n) payload                  n <= 55
//           | (0xb7 + m) n[m bytes, big-endian] payload   n > 55, 1 <= m <= 8
//   list   := (0xc0 + n) items                    n <= 55 bytes of items
//           | (0xf7 + m) n[m bytes, big-endian] items     n > 55
//
// Canonical form, which every reader here enforces: a single byte below 0x80
// is never wrapped as 0x81 xx; a length up to 55 always takes the short form;
// a long-form length has no leading zero byte. An integer is the string of its
// big-endian bytes without leading zeros, so zero is the empty string 0x80.
//
// Writing appends to a growing Bytes and cannot fail. Reading never copies and
// never allocates: items, payloads and integers are views into the input and
// live as long as it does. All functions are pure; any thread may call them.

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

namespace tessaril::rlp {

/// Why bytes did not read as the item asked for. The texts are the reasons
/// the raw-transaction decoder carries in its own error and shows to wallets,
/// so they are fixed.
struct RlpError {
    enum class Kind : std::uint8_t {
        InputTooShort,           ///< "input too short": an item, a length or a payload runs past the input, or no item is left
        LeadingZero,             ///< "leading zero": a long-form length or an integer begins with a zero byte
        NonCanonicalSingleByte,  ///< "non-canonical single byte": 0x81 followed by a byte below 0x80
        NonCanonicalSize,        ///< "non-canonical size": a long-form length below 56
        Overflow,                ///< "overflow": an integer longer than its type
        UnexpectedList,          ///< "unexpected list": a list where a string is wanted
        UnexpectedString,        ///< "unexpected string": a string where a list is wanted
        UnexpectedLength,        ///< "unexpected length": a string of a length the field does not allow
        TrailingBytes,           ///< "trailing bytes": input left after the one item wanted
        DepthLimit,              ///< "list nesting too deep": more than MAX_DEPTH lists inside each other
        InvalidBool,             ///< "invalid bool": an integer other than 0 or 1 where a bool is wanted
    };
    Kind kind = Kind::InputTooShort;

    /// The fixed text of the kind (listed above).
    [[nodiscard]] std::string message() const;
    friend bool operator==(const RlpError&, const RlpError&) = default;
};

/// The fixed text of a kind, without allocating.
[[nodiscard]] std::string_view text_of(RlpError::Kind kind) noexcept;

/// The deepest nesting of lists that read_tree and decode_exact accept: the
/// outermost list is level 1. Bounds the work on hostile input; the check
/// itself is iterative and uses no recursion.
inline constexpr std::size_t MAX_DEPTH = 1024;

// ---------------------------------------------------------------------------
// Exact lengths, so a caller can size a buffer or a list header up front.

namespace detail {
/// Bytes of the big-endian form of v without leading zeros; 0 for v == 0.
[[nodiscard]] constexpr std::size_t be_width(std::uint64_t v) noexcept {
    return (64 - static_cast<std::size_t>(std::countl_zero(v)) + 7) / 8;
}
}  // namespace detail

/// Encoded length of an unsigned integer (1 for 0 ... 127).
[[nodiscard]] constexpr std::size_t uint_length(std::uint64_t v) noexcept {
    return v < 0x80 ? 1 : 1 + detail::be_width(v);
}
[[nodiscard]] constexpr std::size_t uint_length(unsigned __int128 v) noexcept {
    const auto high = static_cast<std::uint64_t>(v >> 64);
    return high == 0 ? uint_length(static_cast<std::uint64_t>(v)) : 1 + 8 + detail::be_width(high);
}
/// Encoded length of a string item with a payload of `n` bytes, when that
/// payload is not a single byte below 0x80 (which is written alone).
[[nodiscard]] constexpr std::size_t string_length(std::size_t n) noexcept {
    return n < 56 ? 1 + n : 1 + detail::be_width(n) + n;
}
/// Encoded length of a byte string.
[[nodiscard]] constexpr std::size_t bytes_length(ByteView bytes) noexcept {
    return bytes.size() == 1 && bytes[0] < 0x80 ? 1 : string_length(bytes.size());
}
/// Encoded length of an integer given as big-endian bytes (leading zeros allowed).
[[nodiscard]] constexpr std::size_t uint_be_length(ByteView big_endian) noexcept {
    std::size_t i = 0;
    while (i < big_endian.size() && big_endian[i] == 0) ++i;
    return bytes_length(big_endian.subspan(i));
}
/// Length of the header of a list whose items take `payload_length` bytes.
[[nodiscard]] constexpr std::size_t list_header_length(std::size_t payload_length) noexcept {
    return payload_length < 56 ? 1 : 1 + detail::be_width(payload_length);
}
/// Encoded length of a whole list: header and payload.
[[nodiscard]] constexpr std::size_t list_length(std::size_t payload_length) noexcept {
    return list_header_length(payload_length) + payload_length;
}

// ---------------------------------------------------------------------------
// Writing. Each function appends one item after whatever `out` holds.

/// An unsigned integer: its big-endian bytes without leading zeros as a
/// string, so 0 is 0x80 and 1 ... 127 are their own byte.
void append_uint(Bytes& out, std::uint64_t v);
void append_uint(Bytes& out, unsigned __int128 v);
/// Narrower unsigned types (u8, u32, ...) go through the u64 form.
template <std::unsigned_integral T>
    requires(!std::same_as<T, std::uint64_t>)
void append_uint(Bytes& out, T v) {
    append_uint(out, static_cast<std::uint64_t>(v));
}
/// An unsigned integer given as big-endian bytes of any width (a 256-bit
/// value as its 32 bytes); leading zero bytes are dropped.
void append_uint_be(Bytes& out, ByteView big_endian);
/// true is 0x01, false is 0x80 (the integer 0).
void append_bool(Bytes& out, bool v);
/// A byte string: a single byte below 0x80 alone, else a short or long header
/// and the bytes. An address is 0x94 and its 20 bytes; an absent one is the
/// empty string 0x80.
void append_bytes(Bytes& out, ByteView bytes);
/// A u64 as a string of exactly 8 big-endian bytes (0x88 and 8 bytes, zeros
/// kept): the fixed-width form of a header's nonce, not an RLP integer.
void append_u64_fixed(Bytes& out, std::uint64_t v);
/// The header of a list whose items, written after it, take `payload_length` bytes.
void write_list_header(Bytes& out, std::size_t payload_length);

/// Writing a list in place: `begin_list` marks where its items start, the
/// caller appends them, and `end_list` puts the header in front of them
/// (moving the items once by the header's length).
///
///   auto mark = rlp::begin_list(out);
///   rlp::append_uint(out, nonce); rlp::append_bytes(out, data);
///   rlp::end_list(out, mark);
[[nodiscard]] inline std::size_t begin_list(const Bytes& out) noexcept { return out.size(); }
void end_list(Bytes& out, std::size_t mark);

// ---------------------------------------------------------------------------
// Reading items.

/// One item as it lies in the input. For a single byte below 0x80 the payload
/// and the encoding are that same byte.
struct Item {
    bool is_list = false;
    ByteView payload;   ///< a string's bytes, or a list's concatenated items
    ByteView encoding;  ///< the whole item, header included
};

/// A header as `read_header` takes it off the input.
struct Header {
    bool is_list = false;
    std::size_t payload_length = 0;
    friend bool operator==(const Header&, const Header&) = default;
};

namespace detail {
inline constexpr RlpError error(RlpError::Kind kind) noexcept { return RlpError{kind}; }

/// The shape of the item at the front of some input.
struct Span {
    std::size_t header_length;
    std::size_t payload_length;
    bool is_list;
};

/// Parses the header at the front of `in` into `out`, checking canonical
/// form and that the payload lies within `in`. Returns false with `why` set on
/// a refusal. Plain flags instead of a Result keep the hot loops branch-light.
[[nodiscard]] inline bool parse_raw(ByteView in, Span& out, RlpError::Kind& why) noexcept {
    using K = RlpError::Kind;
    if (in.empty()) [[unlikely]] {
        why = K::InputTooShort;
        return false;
    }
    const std::uint8_t b = in[0];
    const std::size_t rest = in.size() - 1;
    if (b < 0x80) {
        out = Span{0, 1, false};
        return true;
    }
    const bool is_list = b >= 0xc0;
    const unsigned code = b - (is_list ? 0xc0u : 0x80u);  // 0 ... 63
    if (code < 56) {
        if (code > rest) [[unlikely]] {
            why = K::InputTooShort;
            return false;
        }
        if (code == 1 && !is_list && in[1] < 0x80) [[unlikely]] {
            why = K::NonCanonicalSingleByte;
            return false;
        }
        out = Span{1, code, is_list};
        return true;
    }
    const std::size_t m = code - 55;  // 1 ... 8 length bytes
    if (m > rest) [[unlikely]] {
        why = K::InputTooShort;
        return false;
    }
    if (in[1] == 0) [[unlikely]] {
        why = K::LeadingZero;
        return false;
    }
    std::uint64_t n = 0;
    for (std::size_t i = 1; i <= m; ++i) n = (n << 8) | in[i];
    if (n < 56) [[unlikely]] {
        why = K::NonCanonicalSize;
        return false;
    }
    if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
        if (n > SIZE_MAX) {
            why = K::Overflow;
            return false;
        }
    }
    if (n > rest - m) [[unlikely]] {
        why = K::InputTooShort;
        return false;
    }
    out = Span{1 + m, static_cast<std::size_t>(n), is_list};
    return true;
}

[[nodiscard]] inline Result<Span, RlpError> parse(ByteView in) noexcept {
    Span s;
    RlpError::Kind why;
    if (!parse_raw(in, s, why)) [[unlikely]]
        return error(why);
    return s;
}
}  // namespace detail

/// Takes one header off the front of `input`, leaving it on the first payload
/// byte (a single byte below 0x80 has no header: nothing is taken and the
/// payload length is 1). The payload must fit in what follows. On failure
/// `input` is unchanged.
[[nodiscard]] inline Result<Header, RlpError> read_header(ByteView& input) noexcept {
    auto s = detail::parse(input);
    if (!s) return s.error();
    input = input.subspan(s->header_length);
    return Header{s->is_list, s->payload_length};
}

/// Takes one item off the front of `input`. Checks the item's own header; a
/// list's items are checked as they are read (ListReader), or all at once by
/// read_tree. On failure `input` is unchanged.
[[nodiscard]] inline Result<Item, RlpError> read_item(ByteView& input) noexcept {
    detail::Span s;
    RlpError::Kind why;
    if (!detail::parse_raw(input, s, why)) [[unlikely]]
        return detail::error(why);
    const std::size_t total = s.header_length + s.payload_length;
    Item item{s.is_list, input.subspan(s.header_length, s.payload_length), input.first(total)};
    input = input.subspan(total);
    return item;
}

/// Takes one item off the front of `input` and checks every item nested in
/// it, to MAX_DEPTH levels of lists. On failure `input` is unchanged.
[[nodiscard]] Result<Item, RlpError> read_tree(ByteView& input) noexcept;

/// Reads `input` as exactly one item, every nested item checked; bytes after
/// it are refused with TrailingBytes.
[[nodiscard]] Result<Item, RlpError> decode_exact(ByteView input) noexcept;

/// The number of items in a list payload, each item's header checked (not
/// what lies inside nested lists). Lets a caller reserve exactly before it
/// reads, so a hostile count costs no more than its bytes.
[[nodiscard]] Result<std::size_t, RlpError> count_items(ByteView payload) noexcept;

// ---------------------------------------------------------------------------
// Typed readers. Each comes in two forms: over an Item already read, and over
// a cursor from which it takes one item (leaving the cursor unchanged on
// failure).

namespace detail {
template <class T, std::size_t N = sizeof(T)>
[[nodiscard]] inline Result<T, RlpError> uint_of(const Item& item) noexcept {
    using K = RlpError::Kind;
    if (item.is_list) [[unlikely]]
        return error(K::UnexpectedList);
    const ByteView p = item.payload;
    if (p.size() > N) [[unlikely]]
        return error(K::Overflow);
    if (p.empty()) return T{0};
    if (p[0] == 0) [[unlikely]]
        return error(K::LeadingZero);
    T v = 0;
    for (const std::uint8_t byte : p) v = static_cast<T>((v << 8) | byte);
    return v;
}

/// Reads one item off `input` and hands it to `typed`; the cursor moves only
/// when both succeed.
template <class F>
[[nodiscard]] inline auto from_cursor(ByteView& input, F&& typed) noexcept -> decltype(typed(std::declval<const Item&>())) {
    Span s;
    RlpError::Kind why;
    if (!parse_raw(input, s, why)) [[unlikely]]
        return error(why);
    const std::size_t total = s.header_length + s.payload_length;
    auto value = typed(Item{s.is_list, input.subspan(s.header_length, s.payload_length), input.first(total)});
    if (value) [[likely]]
        input = input.subspan(total);
    return value;
}
}  // namespace detail

/// An unsigned integer of at most 1, 8 or 16 bytes: big-endian, no leading
/// zero byte (so the single byte 0x00 is refused), zero as 0x80. Errors:
/// UnexpectedList, Overflow (too long; checked before the leading byte, so a
/// too-long value that also starts with zero is Overflow), LeadingZero.
[[nodiscard]] inline Result<std::uint8_t, RlpError> read_u8(const Item& item) noexcept {
    return detail::uint_of<std::uint8_t>(item);
}
[[nodiscard]] inline Result<std::uint64_t, RlpError> read_u64(const Item& item) noexcept {
    return detail::uint_of<std::uint64_t>(item);
}
[[nodiscard]] inline Result<unsigned __int128, RlpError> read_u128(const Item& item) noexcept {
    return detail::uint_of<unsigned __int128, 16>(item);
}

/// An unsigned integer of at most `max_bytes` bytes (32 for a 256-bit value),
/// returned as its minimal big-endian bytes (empty for zero), under the rules
/// of read_u64.
[[nodiscard]] inline Result<ByteView, RlpError> read_uint_be(const Item& item, std::size_t max_bytes) noexcept {
    using K = RlpError::Kind;
    if (item.is_list) [[unlikely]]
        return detail::error(K::UnexpectedList);
    if (item.payload.size() > max_bytes) [[unlikely]]
        return detail::error(K::Overflow);
    if (!item.payload.empty() && item.payload[0] == 0) [[unlikely]]
        return detail::error(K::LeadingZero);
    return item.payload;
}

/// A byte string of any length. Error: UnexpectedList.
[[nodiscard]] inline Result<ByteView, RlpError> read_bytes(const Item& item) noexcept {
    if (item.is_list) [[unlikely]]
        return detail::error(RlpError::Kind::UnexpectedList);
    return item.payload;
}

/// A byte string of exactly N bytes (a hash, a bloom). Errors: UnexpectedList,
/// UnexpectedLength.
template <std::size_t N>
[[nodiscard]] inline Result<std::span<const std::uint8_t, N>, RlpError> read_fixed(const Item& item) noexcept {
    using K = RlpError::Kind;
    if (item.is_list) [[unlikely]]
        return detail::error(K::UnexpectedList);
    if (item.payload.size() != N) [[unlikely]]
        return detail::error(K::UnexpectedLength);
    return std::span<const std::uint8_t, N>(item.payload.data(), N);
}

/// A 20-byte address, or the empty string 0x80 for none. Any other length,
/// a lone byte below 0x80 included, is UnexpectedLength; a list is UnexpectedList.
[[nodiscard]] inline Result<std::optional<std::span<const std::uint8_t, 20>>, RlpError> read_address_or_empty(
    const Item& item) noexcept {
    using K = RlpError::Kind;
    using Address = std::optional<std::span<const std::uint8_t, 20>>;
    if (item.is_list) [[unlikely]]
        return detail::error(K::UnexpectedList);
    if (item.payload.empty()) return Address{};
    if (item.payload.size() != 20) [[unlikely]]
        return detail::error(K::UnexpectedLength);
    return Address{std::span<const std::uint8_t, 20>(item.payload.data(), 20)};
}

/// The integer 1 (0x01) or 0 (0x80). Errors: those of read_u8, and
/// InvalidBool for any other integer.
[[nodiscard]] inline Result<bool, RlpError> read_bool(const Item& item) noexcept {
    auto v = read_u8(item);
    if (!v) return v.error();
    if (*v > 1) [[unlikely]]
        return detail::error(RlpError::Kind::InvalidBool);
    return *v == 1;
}

[[nodiscard]] inline Result<std::uint8_t, RlpError> read_u8(ByteView& input) noexcept {
    return detail::from_cursor(input, [](const Item& i) { return read_u8(i); });
}
[[nodiscard]] inline Result<std::uint64_t, RlpError> read_u64(ByteView& input) noexcept {
    return detail::from_cursor(input, [](const Item& i) { return read_u64(i); });
}
[[nodiscard]] inline Result<unsigned __int128, RlpError> read_u128(ByteView& input) noexcept {
    return detail::from_cursor(input, [](const Item& i) { return read_u128(i); });
}
[[nodiscard]] inline Result<ByteView, RlpError> read_uint_be(ByteView& input, std::size_t max_bytes) noexcept {
    return detail::from_cursor(input, [max_bytes](const Item& i) { return read_uint_be(i, max_bytes); });
}
[[nodiscard]] inline Result<ByteView, RlpError> read_bytes(ByteView& input) noexcept {
    return detail::from_cursor(input, [](const Item& i) { return read_bytes(i); });
}
template <std::size_t N>
[[nodiscard]] inline Result<std::span<const std::uint8_t, N>, RlpError> read_fixed(ByteView& input) noexcept {
    return detail::from_cursor(input, [](const Item& i) { return read_fixed<N>(i); });
}
[[nodiscard]] inline Result<std::optional<std::span<const std::uint8_t, 20>>, RlpError> read_address_or_empty(
    ByteView& input) noexcept {
    return detail::from_cursor(input, [](const Item& i) { return read_address_or_empty(i); });
}
[[nodiscard]] inline Result<bool, RlpError> read_bool(ByteView& input) noexcept {
    return detail::from_cursor(input, [](const Item& i) { return read_bool(i); });
}

// ---------------------------------------------------------------------------
// Lists.

/// Walks the items of one list payload front to back. The typed readers take
/// their items from `rest()`:
///
///   auto list = TESSARIL_TRY(rlp::read_list(cursor));
///   auto nonce = TESSARIL_TRY(rlp::read_u64(list.rest()));
///   auto data  = TESSARIL_TRY(rlp::read_bytes(list.rest()));
///   TESSARIL_TRY(list.finish());
///
/// A plain cursor; copying it copies the position.
class ListReader {
public:
    /// Over the concatenated items of a list (Item::payload of a list).
    explicit ListReader(ByteView payload) noexcept : m_rest(payload) {}

    /// True when every item has been read.
    [[nodiscard]] bool empty() const noexcept { return m_rest.empty(); }
    /// The next item; InputTooShort when none is left.
    [[nodiscard]] Result<Item, RlpError> next() noexcept { return read_item(m_rest); }
    /// The unread items, as a cursor for the typed readers.
    [[nodiscard]] ByteView& rest() noexcept { return m_rest; }
    /// Succeeds when every item has been read; TrailingBytes otherwise.
    [[nodiscard]] Result<void, RlpError> finish() const noexcept {
        if (!m_rest.empty()) return detail::error(RlpError::Kind::TrailingBytes);
        return {};
    }

private:
    ByteView m_rest;
};

/// The items of a list item. Error: UnexpectedString.
[[nodiscard]] inline Result<ListReader, RlpError> read_list(const Item& item) noexcept {
    if (!item.is_list) [[unlikely]]
        return detail::error(RlpError::Kind::UnexpectedString);
    return ListReader(item.payload);
}
[[nodiscard]] inline Result<ListReader, RlpError> read_list(ByteView& input) noexcept {
    return detail::from_cursor(input, [](const Item& i) { return read_list(i); });
}

}  // namespace tessaril::rlp
