#pragma once
// What the gossip network carries apart from the protocols' own framing:
//
//   GossipMessage  the payload of both gossipsub topics, compact JSON:
//                    {"NewBlock":<block JSON>} | {"NewTransaction":<transaction JSON>}
//   SyncRequest    a catch-up request, CBOR:
//                    "GetHead"  (a bare text)
//                    {"GetBlocks": {"from": u64, "to": u64}}
//   SyncResponse   its answer, CBOR:
//                    {"Head": {"number": u64}}
//                    {"Blocks": [<block CBOR>...]}
//
// The sync protocol "/tessaril/sync/1" carries one CBOR value per stream
// direction with no length prefix: the writer closes its side, the reader
// reads to the end but never past 1 MiB (request) or 10 MiB (response), then
// decodes one value from the start and ignores what follows it.
//
// Written CBOR takes shortest heads and definite lengths. The readers take
// the outer map only as exactly 0xa1 (one entry, definite); the field maps
// of GetBlocks and Head and the Blocks array in either length form, map keys
// in any order, unknown keys skipped whole, each field once ("duplicate
// field"), every field required ("missing field"). A value nesting 128 levels
// or more is refused, as in the JSON of the gossip payload.
//
// Everything here is pure and may run on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/cbor.hpp"
#include "tessaril/json/error.hpp"
#include "tessaril/libp2p/request_response.hpp"
#include "tessaril/result.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/transaction.hpp"

namespace tessaril_p2p::message {

using tessaril_types::Transaction;
using tessaril_types::block::Block;

inline constexpr std::string_view BLOCKS_TOPIC = "/tessaril/blocks/1";
inline constexpr std::string_view TXS_TOPIC = "/tessaril/txs/1";
inline constexpr std::string_view SYNC_PROTOCOL = "/tessaril/sync/1";

/// The most of a request body that is read.
inline constexpr std::size_t MAX_REQUEST_BYTES = 1'048'576;
/// The most of a response body that is read.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 10'485'760;
/// The compact-JSON bytes of blocks one answer may carry (inclusive).
inline constexpr std::uint64_t SYNC_ANSWER_BUDGET = 8'388'608;
/// Arrays and maps of one sync body nest fewer levels than this.
inline constexpr std::uint32_t SYNC_MAX_NESTING = 128;

/// The payload of a gossipsub message.
struct GossipMessage {
    struct NewBlock {
        Block block;
        friend bool operator==(const NewBlock&, const NewBlock&) = default;
    };
    struct NewTransaction {
        Transaction transaction;
        friend bool operator==(const NewTransaction&, const NewTransaction&) = default;
    };
    std::variant<NewBlock, NewTransaction> value;

    /// The compact JSON form. Cannot fail.
    [[nodiscard]] tessaril::Bytes encode() const;
    /// Exactly one such JSON value, optionally surrounded by white space;
    /// otherwise the JSON reader's error with its line and column.
    [[nodiscard]] static tessaril::json::Result<GossipMessage> decode(tessaril::ByteView bytes);
    /// The topic it is published on: the transactions topic for
    /// NewTransaction, the blocks topic for NewBlock.
    [[nodiscard]] std::string_view topic() const noexcept;

    friend bool operator==(const GossipMessage&, const GossipMessage&) = default;
};

struct GetHead {
    friend bool operator==(GetHead, GetHead) = default;
};
struct GetBlocks {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    friend bool operator==(const GetBlocks&, const GetBlocks&) = default;
};

/// A catch-up request.
struct SyncRequest {
    std::variant<GetHead, GetBlocks> value;

    [[nodiscard]] tessaril::Bytes encode() const;
    /// One value from the start of `bytes`; what follows it is not looked at.
    [[nodiscard]] static tessaril::Result<SyncRequest, tessaril::cbor::CborError> decode(tessaril::ByteView bytes);
    friend bool operator==(const SyncRequest&, const SyncRequest&) = default;
};

struct Head {
    std::uint64_t number = 0;
    friend bool operator==(const Head&, const Head&) = default;
};
struct Blocks {
    std::vector<Block> blocks;
    friend bool operator==(const Blocks&, const Blocks&) = default;
};

/// The answer to a catch-up request.
struct SyncResponse {
    std::variant<Head, Blocks> value;

    [[nodiscard]] tessaril::Bytes encode() const;
    /// One value from the start of `bytes`; what follows it is not looked at.
    [[nodiscard]] static tessaril::Result<SyncResponse, tessaril::cbor::CborError> decode(tessaril::ByteView bytes);
    friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};

/// The blocks that fit one answer: the first block always, then each next
/// one while the running total of their compact-JSON sizes (saturating in
/// 64 bits) stays at most SYNC_ANSWER_BUDGET; the first that does not fit
/// ends the list. A block whose JSON cannot be made counts as 2^64 - 1.
[[nodiscard]] std::vector<Block> cap_sync_blocks(std::vector<Block> blocks);

/// The length in bytes of a block's compact JSON, 2^64 - 1 when it cannot
/// be made.
[[nodiscard]] std::uint64_t json_size(const Block& block) noexcept;

/// The gossip message id of a payload: SipHash-1-3 under the all-zero key
/// of u64le(len) followed by the payload, written big-endian.
[[nodiscard]] std::array<std::uint8_t, 8> message_id(tessaril::ByteView payload) noexcept;

/// The sync protocol's framing: write the whole value and let the protocol
/// close the stream; read to the end up to the direction's limit, reading
/// nothing past it, then check that one value of the direction's type
/// decodes from the start. A body that does not decode fails with the
/// decoder's text (cut at the limit, a long response therefore fails too).
/// The bytes handed on are those read; SyncRequest/SyncResponse::decode
/// reads them again.
class SyncCodec final : public tessaril::libp2p::request_response::Codec {
public:
    using CodecError = tessaril::libp2p::request_response::CodecError;
    explicit SyncCodec(std::size_t max_request = MAX_REQUEST_BYTES, std::size_t max_response = MAX_RESPONSE_BYTES)
        : m_max_request(max_request), m_max_response(max_response) {}

    tessaril::runtime::Task<tessaril::Result<tessaril::Bytes, CodecError>> read_request(
        tessaril::libp2p::Stream& s) const override;
    tessaril::runtime::Task<tessaril::Result<tessaril::Bytes, CodecError>> read_response(
        tessaril::libp2p::Stream& s) const override;
    tessaril::runtime::Task<tessaril::Result<void, CodecError>> write_request(tessaril::libp2p::Stream& s,
                                                                             tessaril::Bytes request) const override;
    tessaril::runtime::Task<tessaril::Result<void, CodecError>> write_response(tessaril::libp2p::Stream& s,
                                                                              tessaril::Bytes response) const override;

private:
    std::size_t m_max_request, m_max_response;
};

/// Reads from `s` until its end or until `limit` bytes have arrived,
/// whichever comes first; never asks the stream for a byte past the limit.
/// The buffer grows with the bytes that actually come.
[[nodiscard]] tessaril::runtime::Task<tessaril::Result<tessaril::Bytes, tessaril::libp2p::TransportError>>
read_up_to(tessaril::libp2p::Stream& s, std::size_t limit);

}  // namespace tessaril_p2p::message
