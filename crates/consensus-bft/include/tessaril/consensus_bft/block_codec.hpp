#pragma once
// A chain block as a consensus value: the value's id is the header hash,
// its block the block's compact JSON text. A received value is turned back
// into a block only when its text hashes to its id.

#include <optional>

#include "tessaril/bytes.hpp"
#include "tessaril/consensus_bft/types.hpp"
#include "tessaril/types/block.hpp"

namespace tessaril_bft::block_codec {

using tessaril_types::block::Block;

/// Stateless; the only block codec.
struct JsonBlockCodec {
    /// The compact JSON text of the block.
    [[nodiscard]] SharedBytes encode(const Block& block) const;
    /// One JSON block, whitespace around it allowed; any error gives none.
    [[nodiscard]] std::optional<Block> decode(tessaril::ByteView bytes) const;
};

[[nodiscard]] Value value_from_block(const Block& block);
/// None when the text is not a block or its header hash differs from the id.
[[nodiscard]] std::optional<Block> block_from_value(const Value& value);

}  // namespace tessaril_bft::block_codec
