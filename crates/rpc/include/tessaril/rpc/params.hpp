#pragma once
// How methods read their positional parameters.
//
// Most methods take one fixed shape, read in a single step: the "params"
// member must be an array of exactly the shape's length whose elements have
// the shape's JSON types; anything else (absent params, named params, one
// element too few or too many, a number for a string) is refused with the
// shape's own text, never the parser's description. The few methods with
// optional trailing parameters read them one after the other with
// ParamSequence and decide their own texts.
//
// Block parameters ("latest", "0x10", ...) are read into a BlockTag here;
// the method resolves a head tag against the chain, with resolve_block_number
// for the chain handle.
//
// Everything here is thread-safe and, but for resolve_block_number, which
// reads the chain's head, pure; a Positional view borrows the parameters it
// was read from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessaril/consensus/chain.hpp"
#include "tessaril/json/value.hpp"
#include "tessaril/result.hpp"
#include "tessaril/rpc/error.hpp"
#include "tessaril/rpc/hexfmt.hpp"

namespace tessaril_rpc::server {

namespace json = tessaril::json;
using tessaril_consensus::chain::Chain;

/// The JSON type one positional element must have.
enum class Elem : std::uint8_t {
    String,        ///< a string
    StringOrNull,  ///< a string or null, but present
    Bool,          ///< true or false
    Height,        ///< an integer number from 0 to 2^64 - 1 (not a hex string)
    Any,           ///< any JSON value
};

/// A fixed positional shape and the text a mismatch is refused with.
struct Shape {
    std::string_view message;
    std::array<Elem, 3> elems{};
    std::uint8_t count = 0;
};

inline constexpr Shape ADDRESS_BLOCK{"expected [address, block]", {Elem::String, Elem::StringOrNull}, 2};
inline constexpr Shape ADDRESS{"expected [address]", {Elem::String}, 1};
inline constexpr Shape HEIGHT{"expected [height]", {Elem::Height}, 1};
inline constexpr Shape ADDRESS_SLOT_BLOCK{
    "expected [address, slot, block]", {Elem::String, Elem::String, Elem::StringOrNull}, 3};
inline constexpr Shape BLOCK_FULL{"expected [block, full]", {Elem::String, Elem::Bool}, 2};
inline constexpr Shape HASH_FULL{"expected [hash, full]", {Elem::String, Elem::Bool}, 2};
inline constexpr Shape HASH{"expected [hash]", {Elem::String}, 1};
inline constexpr Shape RAW_TX{"expected [rawTx]", {Elem::String}, 1};
inline constexpr Shape BLOCK{"expected [block]", {Elem::String}, 1};
inline constexpr Shape FILTER{"expected [filter]", {Elem::Any}, 1};
inline constexpr Shape FILTER_ID{"expected [filterId]", {Elem::String}, 1};

/// The elements of a parameter array that fit its shape. Accessors take an
/// index below the shape's count and the type the shape promised there.
class Positional {
public:
    explicit Positional(std::span<const json::Value> items) noexcept : m_items(items) {}

    [[nodiscard]] const json::Value& value(std::size_t i) const { return m_items[i]; }
    /// Elem::String.
    [[nodiscard]] std::string_view string(std::size_t i) const { return *m_items[i].as_string(); }
    /// Elem::StringOrNull: none for null.
    [[nodiscard]] std::optional<std::string_view> optional_string(std::size_t i) const;
    /// Elem::Bool.
    [[nodiscard]] bool boolean(std::size_t i) const { return *m_items[i].as_bool(); }
    /// Elem::Height.
    [[nodiscard]] std::uint64_t height(std::size_t i) const { return *m_items[i].as_u64(); }

private:
    std::span<const json::Value> m_items;
};

/// Reads `params` (nullptr when the request has none) in `shape`, or the
/// invalid-params error with the shape's text.
[[nodiscard]] tessaril::Result<Positional, RpcError> read_positional(const json::Value* params,
                                                                     const Shape& shape);

/// Parameters read one after the other. An absent or null "params", or one
/// that is not an array, has no elements.
class ParamSequence {
public:
    explicit ParamSequence(const json::Value* params) noexcept;
    /// The next element, or nullptr when none is left.
    [[nodiscard]] const json::Value* next() noexcept;

private:
    std::span<const json::Value> m_items;
    std::size_t m_next = 0;
};

/// A block parameter: a number, or the head of the chain.
struct BlockTag {
    enum class Kind : std::uint8_t { Number, Head };
    Kind kind = Kind::Number;
    std::uint64_t number = 0;  ///< Number only
    friend bool operator==(const BlockTag&, const BlockTag&) = default;
};

/// "earliest" is block 0; "latest", "pending", "safe" and "finalized" name
/// the head (there is no separate pending block); anything else is a
/// quantity. Tags compare exactly: "Latest" or " latest" is a bad quantity.
[[nodiscard]] hexfmt::Result<BlockTag> read_block_tag(std::string_view text) noexcept;

/// A tag resolved against the head number that `head` reads when needed; its
/// error text (the chain error's display text) is passed through. The error
/// of either kind is the text for invalid_params.
template <class HeadFn>
[[nodiscard]] tessaril::Result<std::uint64_t, std::string> resolve_block_tag(std::string_view text, HeadFn&& head) {
    auto tag = read_block_tag(text);
    if (!tag) return tag.error().message();
    if (tag->kind == BlockTag::Kind::Number) return tag->number;
    return head();
}

/// "earliest" is 0; "latest", "pending", "safe" and "finalized" are the head;
/// any other text is read as a quantity. The error text is the quantity
/// reader's message or the chain error's display text.
[[nodiscard]] tessaril::Result<std::uint64_t, std::string> resolve_block_number(const Chain& chain,
                                                                                std::string_view tag);

}  // namespace tessaril_rpc::server
