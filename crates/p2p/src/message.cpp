/*
 * Turns gossip and sync messages into wire bytes and back, and moves sync bodies over a stream.
 * Gossip travels as JSON: decode measures the nesting of the whole text first, then reads the
 * variant tag, the payload, the end of the object and the end of the input. Sync bodies travel as
 * CBOR, where a variant name decides how the value behind it is read. The codec reads a body up to
 * its limit, runs the matching decode as a check and hands on the raw bytes, so a consumer decodes
 * them again. Block answers are trimmed by their JSON size.
 */
#include "tessaril/p2p/message.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "tessaril/check.hpp"
#include "tessaril/hashes/siphash.hpp"
#include "tessaril/json/read.hpp"
#include "tessaril/json/reader.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/types/cbor_block.hpp"

namespace tessaril_p2p::message {

using tessaril::Bytes;
using tessaril::ByteView;
using tessaril::Result;
using tessaril::cbor::CborError;
using tessaril::cbor::Major;
namespace cbor = tessaril::cbor;
namespace json = tessaril::json;

namespace {

// The order matters here: GossipMessage::decode takes index 0 of this list as NewBlock and the
// other index as NewTransaction.
constexpr std::array<std::string_view, 2> GOSSIP_VARIANTS = {"NewBlock", "NewTransaction"};
// The sync decoders compare names themselves; these two lists only feed the unknown-variant
// errors, so a new variant needs both a branch in decode and an entry here.
constexpr std::array<std::string_view, 2> REQUEST_VARIANTS = {"GetHead", "GetBlocks"};
constexpr std::array<std::string_view, 2> RESPONSE_VARIANTS = {"Head", "Blocks"};

// ---------------------------------------------------------------- CBOR reading

// The variant name of a sync body: a bare text, or the one key of a map of
// exactly one definite entry (0xa1), after which the reader stands at the
// entry's value.
struct VariantName {
    std::string name;
    bool bare = false;
};

// The head is only peeked at, so a bare name is still whole when read_text takes it. In map form
// the map head and the key are consumed, and the caller has to read or skip the value that
// follows.
Result<VariantName, CborError> read_variant_name(cbor::Reader& r) {
    auto head = r.peek_head();
    if (!head) return std::move(head).error();
    if (head->major == Major::Text) {
        auto text = r.read_text();
        if (!text) return std::move(text).error();
        return VariantName{std::string(*text), true};
    }
    // Only the byte 0xa1 passes: an indefinite map (0xbf) or a map of two (0xa2) is refused here,
    // before a key is read.
    if (auto s = r.expect_byte(0xa1, "a map of one entry"); !s) return std::move(s).error();
    auto text = r.read_text();
    if (!text) return std::move(text).error();
    return VariantName{std::string(*text), false};
}

CborError needs_fields(std::string_view variant) {
    return CborError::custom("invalid type: unit variant `" + std::string(variant) + "`, expected struct variant");
}

// A map of u64 fields by name (definite or indefinite), keys in any order,
// unknown keys skipped, each field once, all required.
template <std::size_t N>
Result<std::array<std::uint64_t, N>, CborError> read_u64_fields(cbor::Reader& r,
                                                                const std::array<std::string_view, N>& names) {
    std::array<std::uint64_t, N> values{};
    // Zero is a legal field value, so values alone cannot tell an absent field from one sent as 0;
    // seen keeps that apart.
    std::array<bool, N> seen{};
    auto map = r.enter_map();
    if (!map) return std::move(map).error();
    for (;;) {
        auto more = r.next(*map);
        if (!more) return std::move(more).error();
        if (!*more) break;
        auto key = r.read_text();
        if (!key) return std::move(key).error();
        const auto it = std::find(names.begin(), names.end(), *key);
        if (it == names.end()) {
            // The skipped value still counts against the reader's nesting limit. Unknown keys are
            // not marked in seen, so they may repeat.
            if (auto s = r.skip(); !s) return std::move(s).error();
            continue;
        }
        const auto i = static_cast<std::size_t>(it - names.begin());
        // A repeated field is refused before its second value is read, so the first value is never
        // overwritten.
        if (seen[i]) return CborError::duplicate_field(names[i]);
        auto v = r.read_uint();
        if (!v) return std::move(v).error();
        values[i] = *v;
        seen[i] = true;
    }
    // With several fields absent, the error names the first one in the order of names, not in the
    // order of the input.
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i]) return CborError::missing_field(names[i]);
    return values;
}

cbor::Reader sync_reader(ByteView bytes) {
    // The reader's budget counts the outermost value as its first level:
    // SYNC_MAX_NESTING - 1 levels pass, SYNC_MAX_NESTING are refused.
    return cbor::Reader(bytes, SYNC_MAX_NESTING - 1);
}

// ---------------------------------------------------------------- JSON

// The line and column the JSON reader gives the byte at `at`.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t at) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i <= at; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// The payload readers skip members they do not know without counting how
// deep those nest; the whole message is held to the reader's nesting limit
// (its own object the first level) before it is read. Strings, nearly all
// of a block's bytes, are jumped over with memchr: a quote ends one when an
// even run of backslashes precedes it. An unterminated string is left to
// the reader to report.
json::Status check_nesting(std::string_view text) {
    std::size_t depth = 0;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin; p < end; ++p) {
        const char c = *p;
        if (c == '"') {
            const char* q = p + 1;
            for (;;) {
                // After an escaped quote in the last byte the search starts at end with length
                // zero; memchr then finds nothing and the string counts as unterminated.
                q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
                if (q == nullptr) return {};
                // The walk back stops at the string's first character, so the opening quote and
                // what stands before it stay out of the count. A quote after two backslashes ends
                // the string; after one or three it is escaped, and the search goes on behind it.
                const char* run = q;
                while (run > p + 1 && run[-1] == '\\') --run;
                if ((q - run) % 2 == 0) break;
                ++q;
            }
            // p lands on the closing quote and the loop's own step moves past it; otherwise that
            // quote would be taken for the start of another string.
            p = q;
        } else if (c == '[' || c == '{') {
            // A depth equal to the limit passes. The bracket that goes one past it is reported at
            // its own position.
            if (++depth > json::Reader::MAX_DEPTH) {
                const auto [line, column] = position_of(text, static_cast<std::size_t>(p - begin));
                return json::Error{"recursion limit exceeded", line, column};
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Bracket kinds are not matched here, that is left to the reader. A closing bracket
            // with nothing open is passed over, since the unsigned depth would otherwise wrap to a
            // huge value and refuse the next opening one.
            --depth;
        }
    }
    return {};
}

void write_gossip(std::string& out, const GossipMessage& m) {
    json::Writer w(out);
    w.begin_object();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, GossipMessage::NewBlock>) {
                w.key("NewBlock");
                write_value(w, v.block);
            } else {
                w.key("NewTransaction");
                write_value(w, v.transaction);
            }
        },
        m.value);
    w.end_object();
}

}  // namespace

// ---------------------------------------------------------------- GossipMessage

Bytes GossipMessage::encode() const {
    std::string text;
    write_gossip(text, *this);
    return Bytes(text.begin(), text.end());
}

json::Result<GossipMessage> GossipMessage::decode(ByteView bytes) {
    if (auto s = check_nesting(tessaril::as_chars(bytes)); !s) return std::move(s).error();
    json::Reader r(tessaril::as_chars(bytes));
    auto tag = json::begin_enum(r, GOSSIP_VARIANTS);
    if (!tag) return std::move(tag).error();
    // A bare name is valid JSON but brings no payload, and both gossip variants need one.
    if (tag->bare) return r.place(json::bare_variant_error("newtype variant"));
    GossipMessage out;
    if (tag->index == 0) {
        Block block;
        if (auto s = read_value(r, block); !s) return r.place(std::move(s).error());
        out.value = NewBlock{std::move(block)};
    } else {
        Transaction tx;
        if (auto s = read_value(r, tx); !s) return r.place(std::move(s).error());
        out.value = NewTransaction{std::move(tx)};
    }
    // The payload has to be read before the object can be closed. A second member is refused here,
    // and finish then accepts nothing but white space up to the end of the input.
    if (auto s = json::end_enum(r, *tag); !s) return std::move(s).error();
    if (auto s = r.finish(); !s) return std::move(s).error();
    return out;
}

std::string_view GossipMessage::topic() const noexcept {
    return std::holds_alternative<NewBlock>(value) ? BLOCKS_TOPIC : TXS_TOPIC;
}

// ---------------------------------------------------------------- SyncRequest

Bytes SyncRequest::encode() const {
    Bytes out;
    cbor::Writer w(out);
    if (const auto* g = std::get_if<GetBlocks>(&value)) {
        // GetBlocks{1, 128} becomes a1, 69 "GetBlocks", a2, 64 "from", 01, 62 "to", 18 80, which
        // is 23 bytes. The reader takes the two fields in either order; the writer puts from
        // first.
        w.map(1).text("GetBlocks").map(2).text("from").uint(g->from).text("to").uint(g->to);
    } else {
        w.text("GetHead");
    }
    return out;
}

// Reads one value and stops: the reader is not asked whether the input ends there, so bytes behind
// the value have no effect on the result.
Result<SyncRequest, CborError> SyncRequest::decode(ByteView bytes) {
    cbor::Reader r = sync_reader(bytes);
    auto name = read_variant_name(r);
    if (!name) return std::move(name).error();
    if (name->name == "GetHead") {
        // The unit variant in map form carries a value of its own; it says nothing.
        if (!name->bare)
            if (auto s = r.skip(); !s) return std::move(s).error();
        return SyncRequest{GetHead{}};
    }
    if (name->name == "GetBlocks") {
        if (name->bare) return needs_fields("GetBlocks");
        auto f = read_u64_fields<2>(r, {"from", "to"});
        if (!f) return std::move(f).error();
        // The results follow the order of the names passed in, so index 0 is from even when to
        // came first on the wire.
        return SyncRequest{GetBlocks{(*f)[0], (*f)[1]}};
    }
    return CborError::unknown_variant(name->name, REQUEST_VARIANTS);
}

// ---------------------------------------------------------------- SyncResponse

Bytes SyncResponse::encode() const {
    Bytes out;
    cbor::Writer w(out);
    if (const auto* h = std::get_if<Head>(&value)) {
        w.map(1).text("Head").map(1).text("number").uint(h->number);
    } else {
        const auto& list = std::get<Blocks>(value).blocks;
        w.map(1).text("Blocks").array(list.size());
        for (const auto& b : list) tessaril_types::serialize(w, b);
    }
    return out;
}

Result<SyncResponse, CborError> SyncResponse::decode(ByteView bytes) {
    cbor::Reader r = sync_reader(bytes);
    auto name = read_variant_name(r);
    if (!name) return std::move(name).error();
    if (name->name == "Head") {
        if (name->bare) return needs_fields("Head");
        auto f = read_u64_fields<1>(r, {"number"});
        if (!f) return std::move(f).error();
        return SyncResponse{Head{(*f)[0]}};
    }
    if (name->name == "Blocks") {
        if (name->bare) return CborError::custom("invalid type: unit variant `Blocks`, expected newtype variant");
        auto array = r.enter_array();
        if (!array) return std::move(array).error();
        Blocks out;
        // The hint only sizes the allocation. The number of blocks comes from the loop below,
        // which also serves an indefinite array that announces no length.
        out.blocks.reserve(array->reserve_hint(sizeof(Block)));
        for (;;) {
            auto more = r.next(*array);
            if (!more) return std::move(more).error();
            if (!*more) break;
            Block b;
            if (auto s = tessaril_types::deserialize(r, b); !s) return std::move(s).error();
            out.blocks.push_back(std::move(b));
        }
        return SyncResponse{std::move(out)};
    }
    return CborError::unknown_variant(name->name, RESPONSE_VARIANTS);
}

// ---------------------------------------------------------------- answer budget

std::uint64_t json_size(const Block& block) noexcept {
    // The size is found by writing the block out in full, so a call costs as much memory as the
    // JSON itself. When that memory cannot be had, the block counts as the largest possible size,
    // which cap_sync_blocks treats as over the budget.
    try {
        std::string text;
        json::Writer w(text);
        write_value(w, block);
        return text.size();
    } catch (const std::bad_alloc&) {
        return std::numeric_limits<std::uint64_t>::max();
    }
}

std::vector<Block> cap_sync_blocks(std::vector<Block> blocks) {
    if (blocks.empty()) return blocks;
    std::uint64_t total = 0;
    std::size_t keep = 0;
    for (const auto& b : blocks) {
        const std::uint64_t size = json_size(b);
        // The sum stops at the maximum instead of wrapping. Without this, a block of the maximum
        // size would bring the total round to a small number and let later blocks in.
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + size;
        // The first block is kept whatever its size, so a non-empty list never becomes an empty
        // answer. After that a total equal to the budget still passes: with a budget of 8 MiB,
        // blocks of 5, 3 and 1 MiB give two.
        if (keep > 0 && total > SYNC_ANSWER_BUDGET) break;
        ++keep;
    }
    blocks.resize(keep);
    return blocks;
}

// ---------------------------------------------------------------- message id

std::array<std::uint8_t, 8> message_id(ByteView payload) noexcept {
    tessaril::hashes::SipHasher13 h(0, 0);
    // The length goes in ahead of the bytes and is part of the id; leaving it out would give every
    // payload a different id.
    h.update_u64(payload.size());
    h.update(payload);
    const std::uint64_t v = h.finish();
    std::array<std::uint8_t, 8> out{};
    // The highest byte comes first: a hash of 0x0102030405060708 gives 01 in out[0] and 08 in
    // out[7], on a host of either byte order.
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return out;
}

// ---------------------------------------------------------------- codec

using tessaril::libp2p::Stream;
using tessaril::libp2p::TransportError;
using tessaril::runtime::Task;

// Collects bytes until the stream ends or the limit is reached. Reaching the limit is no error: a
// longer body comes back cut, and it is the caller's decode that notices. A read error discards
// what was collected so far.
Task<Result<Bytes, TransportError>> read_up_to(Stream& s, std::size_t limit) {
    Bytes out;
    std::array<std::uint8_t, 16384> chunk{};
    while (out.size() < limit) {
        // The request shrinks near the limit, so no byte past it is taken from the stream. With a
        // limit of 20000, a full first read of 16384 is followed by one of at most 3616.
        const std::size_t want = std::min(chunk.size(), limit - out.size());
        auto n = co_await s.read_some(std::span<std::uint8_t>(chunk.data(), want));
        if (!n) co_return std::move(n).error();
        if (*n == 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return out;
}

namespace {

SyncCodec::CodecError codec_error(const TransportError& e) {
    // A stream that takes no more bytes wrote nothing of the body.
    if (e.kind == TransportError::Kind::Yamux && e.detail == "write after close")
        return SyncCodec::CodecError{"write zero"};
    return SyncCodec::CodecError{e.message()};
}

template <class T>
Task<Result<Bytes, SyncCodec::CodecError>> read_body(Stream& s, std::size_t limit) {
    auto body = co_await read_up_to(s, limit);
    if (!body) co_return codec_error(body.error());
    // The decoded value is thrown away; only its success counts. The caller gets the bytes as they
    // were read, including any that stand behind the value.
    if (auto v = T::decode(*body); !v) co_return SyncCodec::CodecError{v.error().message()};
    co_return std::move(*body);
}

// The body is taken by value so that the bytes stay alive in the coroutine while the write is
// suspended. An empty body succeeds without touching the stream.
Task<Result<void, SyncCodec::CodecError>> write_body(Stream& s, Bytes body) {
    if (body.empty()) co_return Result<void, SyncCodec::CodecError>{};
    if (auto w = co_await s.write(body); !w) co_return codec_error(w.error());
    co_return Result<void, SyncCodec::CodecError>{};
}

}  // namespace

// This and the three methods below are plain functions that return the helper's task. The limits
// are passed by value, but the stream is held by reference and must outlive the task.
Task<Result<Bytes, SyncCodec::CodecError>> SyncCodec::read_request(Stream& s) const {
    return read_body<SyncRequest>(s, m_max_request);
}
Task<Result<Bytes, SyncCodec::CodecError>> SyncCodec::read_response(Stream& s) const {
    return read_body<SyncResponse>(s, m_max_response);
}
Task<Result<void, SyncCodec::CodecError>> SyncCodec::write_request(Stream& s, Bytes request) const {
    return write_body(s, std::move(request));
}
Task<Result<void, SyncCodec::CodecError>> SyncCodec::write_response(Stream& s, Bytes response) const {
    return write_body(s, std::move(response));
}

}  // namespace tessaril_p2p::message
