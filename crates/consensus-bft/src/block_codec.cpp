/*
 * Stores blocks as JSON bytes and wraps them as consensus values. value_from_block pairs the
 * encoded block with its header hash as the id; block_from_value reverses this and recomputes the
 * hash. Failures to read or match come back as an empty optional.
 */
#include "tessaril/consensus_bft/block_codec.hpp"

#include <string>
#include <string_view>

#include "tessaril/json/reader.hpp"
#include "tessaril/json/writer.hpp"

namespace tessaril_bft::block_codec {

SharedBytes JsonBlockCodec::encode(const Block& block) const {
    std::string text;
    text.reserve(128);
    tessaril::json::Writer w(text);
    tessaril_types::block::write_value(w, block);
    return SharedBytes(tessaril::Bytes(text.begin(), text.end()));
}

std::optional<Block> JsonBlockCodec::decode(tessaril::ByteView bytes) const {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    tessaril::json::Reader r(text);
    Block block;
    if (!tessaril_types::block::read_value(r, block)) return std::nullopt;
    // A readable block is not enough: finish must also accept what remains of the input.
    if (!r.finish()) return std::nullopt;
    return block;
}

Value value_from_block(const Block& block) {
    Value v;
    v.value_id.bytes = block.header.hash().bytes;
    v.block = JsonBlockCodec{}.encode(block);
    return v;
}

std::optional<Block> block_from_value(const Value& value) {
    auto block = JsonBlockCodec{}.decode(value.block.view());
    if (!block) return std::nullopt;
    // Stops a block from being returned under another block's id.
    if (block->header.hash().bytes != value.value_id.bytes) return std::nullopt;
    return block;
}

}  // namespace tessaril_bft::block_codec
