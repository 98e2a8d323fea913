#pragma once
// CBOR items (RFC 8949): a writer of shortest-form heads onto one growable
// buffer, and a pull reader over received bytes that trusts no declared size
// further than the input can back it.
//
//   item    := head payload
//   head    := initial-byte [argument: 1, 2, 4 or 8 bytes, big-endian]
//   initial := major type (3 bits) | additional information (5 bits)
//              info 0..23: the argument itself; 24/25/26/27: 1/2/4/8 argument
//              bytes follow; 28..30: reserved; 31: indefinite length (major
//              2..5) or the break byte 0xff (major 7)
//
// Records built on this layer read a map like this:
//
//   auto map = TESSARIL_TRY(reader.enter_map());        // holds one nesting level
//   while (TESSARIL_TRY(reader.next(map))) {            // gives it back at the end
//       std::string_view key = TESSARIL_TRY(reader.read_text());
//       if (key == "number") number = TESSARIL_TRY(reader.read_uint());
//       else TESSARIL_TRY(reader.skip());
//   }

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

namespace tessaril::cbor {

enum class Major : std::uint8_t {
    Unsigned = 0,
    Negative = 1,
    Bytes = 2,
    Text = 3,
    Array = 4,
    Map = 5,
    Tag = 6,
    Simple = 7,  ///< simple values, floats and the break byte
};

inline constexpr std::uint8_t BYTE_FALSE = 0xf4;
inline constexpr std::uint8_t BYTE_TRUE = 0xf5;
inline constexpr std::uint8_t BYTE_NULL = 0xf6;
inline constexpr std::uint8_t BYTE_UNDEFINED = 0xf7;
inline constexpr std::uint8_t BYTE_BREAK = 0xff;

/// Nesting budget of one received message: the outermost value takes the first level.
inline constexpr std::uint32_t DEFAULT_DEPTH_BUDGET = 256;
/// Budgets above this are lowered to it: skipping recurses once per level, so
/// the budget also bounds the stack a hostile message can make us use.
inline constexpr std::uint32_t MAX_DEPTH_BUDGET = 1024;
/// A declared list count is trusted for reserving memory up to this many bytes
/// of records; beyond it a list grows as its items actually arrive.
inline constexpr std::size_t RESERVE_CAP_BYTES = std::size_t{1} << 20;

/// Why bytes did not read. Records built on this layer report their own field
/// and variant refusals through the same type, so one read of a message has
/// one error type from the first head to the last field.
struct CborError {
    enum class Kind : std::uint8_t {
        UnexpectedEnd,   ///< "unexpected end of input at offset {offset}"
        WrongType,       ///< "invalid type: byte 0x{byte} at offset {offset}, expected {detail}"
        Malformed,       ///< "malformed item at offset {offset}: {detail}"
        Unsupported,     ///< "unsupported item 0x{byte} at offset {offset}"
        DepthExceeded,   ///< "nesting budget used up at offset {offset}"
        InvalidUtf8,     ///< "invalid UTF-8 in text string at offset {offset}"
        OutOfRange,      ///< "integer out of range at offset {offset}, expected {detail}"
        TrailingBytes,   ///< "trailing bytes at offset {offset}"
        MissingField,    ///< "missing field `{detail}`"
        DuplicateField,  ///< "duplicate field `{detail}`"
        UnknownVariant,  ///< "unknown variant `{detail}`, expected {expected}"
        InvalidLength,   ///< "invalid length {count}, expected {expected}"
        Custom,          ///< "{detail}", as the record gave it
    };
    /// How a transport reports the failure (an I/O error kind): missing bytes,
    /// an item this reader does not handle, a failed field or variant check of
    /// a record, or any other malformation.
    enum class Category : std::uint8_t { UnexpectedEof, Unsupported, Other, InvalidData };

    Kind kind = Kind::Malformed;
    std::size_t offset = 0;     ///< where the offending item (or the missing bytes) start
    std::uint8_t byte = 0;      ///< the initial byte found (WrongType, Unsupported)
    std::uint64_t count = 0;    ///< the length found (InvalidLength)
    std::string detail{};       ///< what was expected, the field, the variant found, or the text
    std::string expected{};     ///< what was expected (UnknownVariant, InvalidLength)

    [[nodiscard]] std::string message() const;
    [[nodiscard]] Category category() const noexcept;
    friend bool operator==(const CborError&, const CborError&) = default;

    [[nodiscard]] static CborError missing_field(std::string_view field);
    [[nodiscard]] static CborError duplicate_field(std::string_view field);
    /// `variants` are listed as "`A`", "`A` or `B`", or "one of `A`, `B`, `C`".
    [[nodiscard]] static CborError unknown_variant(std::string_view found,
                                                   std::span<const std::string_view> variants);
    [[nodiscard]] static CborError invalid_length(std::uint64_t length, std::string_view expected);
    [[nodiscard]] static CborError custom(std::string_view text);
};

/// Appends items to one buffer with shortest heads and definite lengths unless
/// told otherwise. Keeps no state besides the buffer and never reads it back.
/// A buffer that cannot grow throws std::bad_alloc out of the call, leaving the
/// buffer with the items written before it. Not thread-safe; cheap to copy.
class Writer {
public:
    explicit Writer(Bytes& out) noexcept : m_out(&out) {}

    /// The head of `major` with the smallest form of `argument`.
    Writer& head(Major major, std::uint64_t argument) {
        const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
        if (argument < 24) {
            m_out->push_back(static_cast<std::uint8_t>(m | argument));
        } else if (argument <= 0xff) {
            put(m | 24, argument, 1);
        } else if (argument <= 0xffff) {
            put(m | 25, argument, 2);
        } else if (argument <= 0xffffffffu) {
            put(m | 26, argument, 4);
        } else {
            put(m | 27, argument, 8);
        }
        return *this;
    }
    Writer& uint(std::uint64_t value) { return head(Major::Unsigned, value); }
    /// The integer -1 - n (major type 1 with argument n); covers down to -2^64.
    Writer& negative(std::uint64_t n) { return head(Major::Negative, n); }
    Writer& integer(std::int64_t value) {
        return value >= 0 ? uint(static_cast<std::uint64_t>(value))
                          : negative(~static_cast<std::uint64_t>(value));
    }
    Writer& bytes(ByteView value) {
        head(Major::Bytes, value.size());
        m_out->insert(m_out->end(), value.begin(), value.end());
        return *this;
    }
    /// `value` must be UTF-8; the writer does not check it.
    Writer& text(std::string_view value) {
        head(Major::Text, value.size());
        const ByteView raw = as_bytes(value);
        m_out->insert(m_out->end(), raw.begin(), raw.end());
        return *this;
    }
    /// The head of an array of `count` items; the items follow.
    Writer& array(std::uint64_t count) { return head(Major::Array, count); }
    /// The head of a map of `pairs` pairs; key, value, key, value ... follow.
    Writer& map(std::uint64_t pairs) { return head(Major::Map, pairs); }
    /// A tag; the tagged item follows.
    Writer& tag(std::uint64_t number) { return head(Major::Tag, number); }
    Writer& boolean(bool value) { return raw(value ? BYTE_TRUE : BYTE_FALSE); }
    Writer& null() { return raw(BYTE_NULL); }
    Writer& undefined() { return raw(BYTE_UNDEFINED); }
    /// Simple value 0..23 or 32..255 (24..31 have no well-formed encoding).
    Writer& simple(std::uint8_t value);
    /// Opens an indefinite-length byte string, text string, array or map
    /// (initial byte 0x5f, 0x7f, 0x9f or 0xbf); close it with end_indefinite().
    Writer& begin_indefinite(Major major);
    Writer& end_indefinite() { return raw(BYTE_BREAK); }
    /// Appends bytes that already form items, as they are.
    Writer& raw(ByteView items) {
        m_out->insert(m_out->end(), items.begin(), items.end());
        return *this;
    }
    Writer& raw(std::uint8_t byte) {
        m_out->push_back(byte);
        return *this;
    }

    [[nodiscard]] Bytes& buffer() noexcept { return *m_out; }

private:
    void put(unsigned initial, std::uint64_t argument, int width) {
        std::uint8_t tmp[9];
        tmp[0] = static_cast<std::uint8_t>(initial);
        for (int i = 0; i < width; ++i)
            tmp[1 + i] = static_cast<std::uint8_t>(argument >> (8 * (width - 1 - i)));
        m_out->insert(m_out->end(), tmp, tmp + 1 + width);
    }

    Bytes* m_out;
};

/// One item's head as it stands in the input.
struct Head {
    Major major = Major::Unsigned;
    std::uint8_t initial = 0;   ///< the initial byte
    std::uint8_t info = 0;      ///< additional information, 0..31 (never 28..30)
    /// The value (major 0), n of -1 - n (major 1), the length (2, 3), the
    /// count (4, 5), the tag number (6), or for major 7 the simple value or
    /// the float's bits. 0 for an indefinite head and for the break byte.
    std::uint64_t argument = 0;
    std::size_t offset = 0;     ///< position of the initial byte

    [[nodiscard]] bool indefinite() const noexcept { return info == 31 && major != Major::Simple; }
    [[nodiscard]] bool is_break() const noexcept { return initial == BYTE_BREAK; }
    /// 0 when the argument sits in the initial byte, else 1, 2, 4 or 8.
    [[nodiscard]] std::uint8_t argument_bytes() const noexcept {
        return info < 24 || info == 31 ? 0 : static_cast<std::uint8_t>(1u << (info - 24));
    }
    /// Total size of the head in bytes.
    [[nodiscard]] std::size_t size() const noexcept { return 1 + argument_bytes(); }
    friend bool operator==(const Head&, const Head&) = default;
};

/// An open array or map being read. Obtained from Reader::enter_array or
/// enter_map, stepped with Reader::next.
class Container {
public:
    [[nodiscard]] bool indefinite() const noexcept { return m_indefinite; }
    /// The declared count of items (arrays) or pairs (maps); none when indefinite.
    [[nodiscard]] std::optional<std::uint64_t> count() const noexcept {
        return m_indefinite ? std::nullopt : std::optional<std::uint64_t>(m_declared);
    }
    /// How many records of `record_size` bytes in memory may be reserved up
    /// front: the declared count, but no more than RESERVE_CAP_BYTES worth.
    /// The count itself was already checked against the input left.
    [[nodiscard]] std::size_t reserve_hint(std::size_t record_size) const noexcept {
        if (m_indefinite) return 0;
        const std::size_t cap = RESERVE_CAP_BYTES / (record_size == 0 ? 1 : record_size);
        return m_declared < cap ? static_cast<std::size_t>(m_declared) : cap;
    }

private:
    friend class Reader;
    std::uint64_t m_declared = 0;
    std::uint64_t m_left = 0;
    bool m_indefinite = false;
};

/// Pull reader over one received message held in memory. Every size the input
/// declares (string length, item count) is checked against the bytes left
/// before anything is reserved, so the reader never allocates more than the
/// input can fill; definite strings are handed out as views into the input.
///
/// Nesting: each array, map, chunk of an indefinite-length string and item
/// being skipped holds one level of the budget while it is read. A record
/// reader takes extra levels with descend()/ascend(). When a level is needed
/// and none is left the read fails with DepthExceeded. After any error the
/// reader's position and budget are unspecified: the message is abandoned.
///
/// Not thread-safe; the input must outlive the reader and every view it gave.
class Reader {
public:
    explicit Reader(ByteView input, std::uint32_t depth_budget = DEFAULT_DEPTH_BUDGET) noexcept;

    [[nodiscard]] std::size_t position() const noexcept { return m_pos; }
    [[nodiscard]] std::size_t remaining() const noexcept { return m_input.size() - m_pos; }
    [[nodiscard]] bool at_end() const noexcept { return m_pos == m_input.size(); }
    [[nodiscard]] ByteView input() const noexcept { return m_input; }
    [[nodiscard]] std::uint32_t depth_left() const noexcept { return m_depth_left; }

    /// The next byte without consuming it; none at the end of the input.
    [[nodiscard]] std::optional<std::uint8_t> peek_byte() const noexcept;
    /// Parses the next head without consuming it. Refuses reserved additional
    /// information, an indefinite integer or tag, an argument past the input,
    /// and a one-byte simple value below 32.
    [[nodiscard]] Result<Head, CborError> peek_head() const;
    /// As peek_head, then steps over the head only (not the payload).
    [[nodiscard]] Result<Head, CborError> read_head();

    /// Consumes `byte` if it is next; otherwise WrongType naming the byte found
    /// and `expected`. For fields that admit a single exact head (a map of
    /// exactly one pair, 0xa1).
    [[nodiscard]] Result<void, CborError> expect_byte(std::uint8_t byte, std::string_view expected);
    /// TrailingBytes unless the whole input has been read.
    [[nodiscard]] Result<void, CborError> expect_end() const;

    /// An unsigned integer (major 0). A head wider than `max_argument_bytes`
    /// (1, 2, 4 or 8) is refused as WrongType even when the value would fit;
    /// a narrower-than-needed value is never an issue (wide heads are accepted).
    [[nodiscard]] Result<std::uint64_t, CborError> read_uint(std::uint8_t max_argument_bytes = 8);
    /// Major 0 or 1 within the range of int64_t (OutOfRange otherwise).
    [[nodiscard]] Result<std::int64_t, CborError> read_int();
    /// Exactly 0xf4 or 0xf5.
    [[nodiscard]] Result<bool, CborError> read_bool();
    /// Consumes null (0xf6) or undefined (0xf7) and says true; says false and
    /// consumes nothing for anything else, or at the end of the input.
    [[nodiscard]] bool take_absent() noexcept;
    /// A tag's number; the tagged item follows.
    [[nodiscard]] Result<std::uint64_t, CborError> read_tag();

    /// A byte string, definite or indefinite. A definite one is a view into
    /// the input. The chunks of an indefinite one are joined in a buffer owned
    /// by the reader: that view holds until the next string read.
    [[nodiscard]] Result<ByteView, CborError> read_bytes();
    /// A text string, definite or indefinite (chunks joined as above), checked
    /// to be UTF-8 as a whole.
    [[nodiscard]] Result<std::string_view, CborError> read_text();

    /// Opens an array (definite or indefinite), taking one nesting level. A
    /// declared count beyond the bytes left is refused as UnexpectedEnd.
    [[nodiscard]] Result<Container, CborError> enter_array();
    /// Opens a map as above; a declared pair count needs two bytes per pair.
    [[nodiscard]] Result<Container, CborError> enter_map();
    /// True when another item (array) or pair (map: read the key, then the
    /// value) follows. False once the count is used up or the break byte has
    /// been consumed; the container's level is then given back.
    [[nodiscard]] Result<bool, CborError> next(Container& container);

    /// Takes one nesting level for a record that nests without a container of
    /// its own (a variant, a present optional value).
    [[nodiscard]] Result<void, CborError> descend();
    /// Gives back a level taken by descend().
    void ascend() noexcept;

    /// Steps over one whole item of any type: nested arrays and maps of either
    /// length form, tagged items, strings, floats and the simple values false,
    /// true, null and undefined. Other simple values are Unsupported. Each
    /// item being skipped, nested ones included, holds one level meanwhile.
    [[nodiscard]] Result<void, CborError> skip();

private:
    [[nodiscard]] Result<Head, CborError> head_at(std::size_t pos) const;
    [[nodiscard]] Result<ByteView, CborError> read_string(Major major);
    [[nodiscard]] Result<Container, CborError> enter(Major major);
    [[nodiscard]] CborError error_at(CborError::Kind kind, std::size_t offset, std::string detail = {}) const;

    ByteView m_input;
    std::size_t m_pos = 0;
    std::uint32_t m_depth_left = 0;
    Bytes m_scratch;
};

/// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
[[nodiscard]] bool is_utf8(ByteView text) noexcept;

}  // namespace tessaril::cbor
