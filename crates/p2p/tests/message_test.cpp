// The gossip payload's JSON, the sync bodies' CBOR bytes and their readers,
// the read-to-end framing at its limits, the answer budget and the gossip
// message id.

#include "tessaril/p2p/message.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tessaril/hex.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/libp2p/yamux.hpp"
#include "tessaril/runtime/runtime.hpp"
#include "tessaril/types/cbor_block.hpp"
#include "tessaril/types/testing/sign.hpp"

namespace {

using namespace tessaril_p2p::message;
using tessaril::Bytes;
using tessaril::cbor::CborError;
using Category = CborError::Category;

// Spaces are dropped, so test data can be grouped for reading. Text that is not hex fails the
// test, but the helper still returns an empty value and the test runs on.
Bytes hex(std::string_view h) {
    std::string compact;
    for (char c : h)
        if (c != ' ') compact += c;
    auto b = tessaril::hex::decode(compact);
    EXPECT_TRUE(b) << h;
    return b ? *b : Bytes{};
}
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Transaction sample_tx() {
    Transaction tx;
    tx.kind = tessaril_types::TxKind::Eip1559{2'000'000'000, 1'000'000'000};
    tx.chain_id = 7;
    tx.nonce = 3;
    tx.gas_limit = 21'000;
    tx.to = tessaril_types::AccountAddress{};
    tx.value = tessaril_types::Uint256(5);
    std::array<std::uint8_t, 32> secret{};
    secret[31] = 1;
    // Signing comes last because the signature covers the fields set above; a field changed
    // afterwards would no longer match it.
    return tessaril_types::testing::signed_by(tx, secret);
}

// extra sets the number of extra data bytes. Each takes two hex digits in the JSON, which lets the
// budget tests steer a block's size two characters at a time.
Block sample_block(std::uint64_t number, std::size_t extra = 0) {
    Block b;
    b.header.number = number;
    b.header.gas_limit = 30'000'000;
    b.header.extra_data = tessaril_types::ByteString(Bytes(extra, 0xab));
    b.transactions.push_back(sample_tx());
    return b;
}

// Uses the same write_value as the encoder, so comparisons against it check the object around the
// payload and not the payload's own fields.
template <class T>
std::string json_of(const T& v) {
    std::string out;
    tessaril::json::Writer w(out);
    write_value(w, v);
    return out;
}

// ---------------------------------------------------------------- gossip JSON

TEST(GossipMessage, EncodesAsOneMemberObjectWithoutSpaces) {
    const Transaction tx = sample_tx();
    const GossipMessage m{GossipMessage::NewTransaction{tx}};
    EXPECT_EQ(as_text(m.encode()), "{\"NewTransaction\":" + json_of(tx) + "}");
    EXPECT_EQ(m.topic(), TXS_TOPIC);
    const Block b = sample_block(9);
    const GossipMessage mb{GossipMessage::NewBlock{b}};
    EXPECT_EQ(as_text(mb.encode()), "{\"NewBlock\":" + json_of(b) + "}");
    EXPECT_EQ(mb.topic(), BLOCKS_TOPIC);
}

TEST(GossipMessage, DecodeAcceptsWhiteSpaceAroundTheObject) {
    const GossipMessage m{GossipMessage::NewTransaction{sample_tx()}};
    const std::string text = as_text(m.encode());
    // The text without its outer braces, so that white space can be put inside them as well as
    // around them.
    const std::string inner = text.substr(1, text.size() - 2);
    for (const std::string& t : {text, text + "\n", " \t\r\n" + text + " \n", "{ " + inner + " }",
                                 "{\n" + inner + "\n}\n"}) {
        auto d = GossipMessage::decode(text_bytes(t));
        ASSERT_TRUE(d) << t << ": " << d.error().to_string();
        EXPECT_EQ(*d, m);
    }
    const GossipMessage mb{GossipMessage::NewBlock{sample_block(4)}};
    auto db = GossipMessage::decode(mb.encode());
    ASSERT_TRUE(db);
    EXPECT_EQ(*db, mb);
}

TEST(GossipMessage, DecodeRefusals) {
    const std::string block = json_of(sample_block(1));
    const std::string tx = json_of(sample_tx());
    // The message object is level 1, so 126 arrays reach level 127 and 127 arrays reach 128. Both
    // are refused: the first because a block is not an array, the second already for its depth.
    std::string deep = "{\"NewBlock\":" + std::string(126, '[') + std::string(126, ']') + "}";
    std::string deepest = "{\"NewBlock\":" + std::string(127, '[') + std::string(127, ']') + "}";
    struct Case {
        std::string name, text;
    };
    const Case cases[] = {
        {"a second member", "{\"NewBlock\":" + block + ",\"NewTransaction\":" + tx + "}"},
        {"a bare variant", "\"NewBlock\""},
        {"an unknown variant", "{\"NewHead\":" + block + "}"},
        {"an empty object", "{}"},
        {"trailing characters", "{\"NewTransaction\":" + tx + "}x"},
        {"a second value", "{\"NewTransaction\":" + tx + "}{}"},
        {"a wrong payload", "{\"NewTransaction\":" + block + "}"},
        {"invalid JSON", "{\"NewBlock\":"},
        {"empty input", ""},
        {"an array", "[]"},
        {"127 levels under the message", deep},
        {"128 levels under the message", deepest},
    };
    for (const auto& c : cases) {
        auto d = GossipMessage::decode(text_bytes(c.text));
        ASSERT_FALSE(d) << c.name;
        // Every refusal has to carry a position, including those for empty input and for a bare
        // variant, where the fault is not one of JSON syntax.
        EXPECT_GT(d.error().line, 0u) << c.name << ": " << d.error().to_string();
    }
    // Nesting counts also where the payload's reader skips a value whole.
    const std::string body = block.substr(0, block.size() - 1);
    // body is the block's JSON without its closing brace, so further members can be added to a
    // block that otherwise reads. For 127 levels this makes two objects and 125 arrays.
    const auto nested = [&](std::size_t levels) {  // message object, block object, then arrays
        return "{\"NewBlock\":" + body + ",\"x\":" + std::string(levels - 2, '[') + std::string(levels - 2, ']') +
               "}}";
    };
    // A pair on either side of the limit: the same text passes at 127 levels and fails at 128, so
    // the depth alone makes the difference.
    EXPECT_TRUE(GossipMessage::decode(text_bytes(nested(127))));
    auto d = GossipMessage::decode(text_bytes(nested(128)));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "recursion limit exceeded") << d.error().to_string();

    // Brackets inside strings do not count, and a string ends at the first
    // quote that an even run of backslashes (none included) precedes.
    const std::string many(200, '[');
    // In the cases that pass, the 200 brackets inside the string would go far beyond the limit if
    // they were counted. In those that are refused, 126 real arrays stand behind the string, under
    // the two objects, which makes 128 levels.
    struct Skip {
        std::string name, member;  // unknown members of the block, then 126 arrays under it
        bool refused;
    };
    // With the C++ escapes taken off, the strings hold a backslash and a quote after a, then three
    // backslashes and a quote, then two backslashes after a, and last four backslashes. An odd run
    // leaves the string open and an even one closes it.
    const Skip skips[] = {
        {"brackets in a string", "\"s\":\"" + many + "\"", false},
        {"an escaped quote inside", "\"s\":\"a\\\"" + many + "\"", false},
        {"three backslashes escape the quote", "\"s\":\"\\\\\\\"" + many + "\"", false},
        {"two backslashes end the string", "\"s\":\"a\\\\\",\"t\":[" + std::string(125, '[') +
                                               std::string(126, ']'), true},
        {"a string of backslashes", "\"s\":\"\\\\\\\\\",\"t\":[" + std::string(125, '[') + std::string(126, ']'),
         true},
    };
    for (const auto& c : skips) {
        auto r = GossipMessage::decode(text_bytes("{\"NewBlock\":" + body + "," + c.member + "}}"));
        EXPECT_EQ(!r, c.refused) << c.name << ": " << (r ? "" : r.error().to_string());
        if (!r) {
            // The message is checked too, since a string ended in the wrong place could also make
            // the text fail for another reason.
            EXPECT_EQ(r.error().message, "recursion limit exceeded") << c.name << ": " << r.error().to_string();
        }
    }
    // The refusal names the bracket that goes one level too deep.
    auto at = GossipMessage::decode(text_bytes("{\"NewBlock\":" + body + ",\n\"x\":" + std::string(126, '[') +
                                               std::string(126, ']') + "}}"));
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().line, 2u);
    EXPECT_EQ(at.error().column, 4u + 126u);
}

// ---------------------------------------------------------------- sync CBOR bytes

TEST(SyncCbor, WrittenBytes) {
    struct Case {
        std::string name;
        Bytes got, want;
    };
    // The expected bytes are written out by hand, so a change shared by writer and reader still
    // shows. In CBOR, 67 opens a text of seven bytes, a1 and a2 open maps of one and two entries,
    // and 80 is an empty array. 128 takes the two bytes 18 80, while 2^32 needs 1b and eight more.
    const Case cases[] = {
        {"GetHead", SyncRequest{GetHead{}}.encode(), hex("67476574486561 64")},
        {"GetBlocks 1..128", SyncRequest{GetBlocks{1, 128}}.encode(),
         hex("a169476574426c6f636b73a26466726f6d0162746f1880")},
        {"Head 5", SyncResponse{Head{5}}.encode(), hex("a16448656164a1666e756d62657205")},
        {"empty Blocks", SyncResponse{Blocks{}}.encode(), hex("a166426c6f636b7380")},
        {"from 2^32", SyncRequest{GetBlocks{4'294'967'296, 0}}.encode(),
         hex("a169476574426c6f636b73a26466726f6d1b000000010000000062746f00")},
        {"longest request", SyncRequest{GetBlocks{~0ull, ~0ull}}.encode(),
         hex("a169476574426c6f636b73a26466726f6d1bffffffffffffffff62746f1bffffffffffffffff")},
    };
    // Compared as hex text, so a failure prints bytes that can be read.
    for (const auto& c : cases) EXPECT_EQ(tessaril::hex::encode(c.got), tessaril::hex::encode(c.want)) << c.name;
    // The sum is 1 for the map, 10 for the name, 1 for the field map, 5 and 3 for the two keys and
    // 9 for each number.
    EXPECT_EQ((SyncRequest{GetBlocks{~0ull, ~0ull}}.encode().size()), 38u);

    const Blocks two{{sample_block(1), sample_block(2)}};
    // The last byte, 82, opens an array of two; the blocks follow it one after the other with
    // nothing in between.
    Bytes want = hex("a166426c6f636b7382");
    for (const auto& b : two.blocks) {
        auto one = tessaril_types::to_cbor(b);
        want.insert(want.end(), one.begin(), one.end());
    }
    EXPECT_EQ(SyncResponse{two}.encode(), want);
    auto back = SyncResponse::decode(want);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<Blocks>(back->value), two);
}

// The first group has to give the same value from different spellings; the second must fail with
// the right category. An absent, repeated or unknown name is Other, a wrong shape is InvalidData,
// and input that ends too soon is UnexpectedEof.
TEST(SyncCbor, RequestReader) {
    struct Case {
        std::string name, hex;
        std::optional<SyncRequest> want;
        Category category = Category::Other;
    };
    const SyncRequest gb{GetBlocks{1, 128}};
    // Some bytes worth knowing: bf and ff open and close an indefinite map, 19 0080 is 128 in a
    // wider form than needed, 20 is the number -1, and f8 20 is a simple value with no assigned
    // meaning. The skipped key "ext" holds an array of "a" and null, so skipping has to pass a
    // whole nested value.
    const Case cases[] = {
        {"GetHead", "67476574486561 64", SyncRequest{GetHead{}}},
        {"GetHead, then bytes not looked at", "67476574486561 64 ff ff", SyncRequest{GetHead{}}},
        {"GetBlocks", "a169476574426c6f636b73a26466726f6d0162746f1880", gb},
        {"to before from", "a169476574426c6f636b73a262746f18806466726f6d01", gb},
        {"an extra key skipped", "a169476574426c6f636b73a36466726f6d0162746f188063657874826161f6", gb},
        {"indefinite field map", "a169476574426c6f636b73bf6466726f6d0162746f1880ff", gb},
        {"wide heads", "a169476574426c6f636b73a26466726f6d1b000000000000000162746f190080", gb},
        {"without to", "a169476574426c6f636b73a16466726f6d01", std::nullopt, Category::Other},
        {"from twice", "a169476574426c6f636b73a36466726f6d0162746f016466726f6d01", std::nullopt, Category::Other},
        {"unknown variant", "a167476574546f7073a0", std::nullopt, Category::Other},
        {"bare GetBlocks", "69476574426c6f636b73", std::nullopt, Category::Other},
        {"indefinite outer map", "bf69476574426c6f636b73a26466726f6d0162746f01ff", std::nullopt, Category::InvalidData},
        {"two outer entries", "a269476574426c6f636b73a0674765744865616400", std::nullopt, Category::InvalidData},
        {"cut", "a169476574426c6f636b73a26466726f6d", std::nullopt, Category::UnexpectedEof},
        {"empty", "", std::nullopt, Category::UnexpectedEof},
        {"negative from", "a169476574426c6f636b73a26466726f6d2062746f01", std::nullopt, Category::InvalidData},
        {"an unsupported simple value", "a169476574426c6f636b73a36466726f6d0162746f01636578 74f8 20", std::nullopt,
         Category::Unsupported},
    };
    for (const auto& c : cases) {
        auto d = SyncRequest::decode(hex(c.hex));
        if (c.want) {
            ASSERT_TRUE(d) << c.name << ": " << d.error().message();
            EXPECT_EQ(*d, *c.want) << c.name;
        } else {
            ASSERT_FALSE(d) << c.name;
            // The category is compared only for refusals; in the accepted cases its default has no
            // meaning.
            EXPECT_EQ(d.error().category(), c.category) << c.name << ": " << d.error().message();
        }
    }
}

TEST(SyncCbor, ResponseReader) {
    // Despite its name, the helper only decodes. The refusals below use it as well.
    const auto ok = [](std::string_view h) { return SyncResponse::decode(hex(h)); };
    // Asserted before the lines that dereference a result, so a reader that fails on the plainest
    // case stops the test here.
    ASSERT_TRUE(ok("a16448656164a1666e756d62657205"));
    EXPECT_EQ(*ok("a16448656164a1666e756d62657205"), SyncResponse{Head{5}});
    EXPECT_EQ(*ok("a16448656164bf666e756d62657205ff"), SyncResponse{Head{5}});
    EXPECT_EQ(*ok("a166426c6f636b7380"), SyncResponse{Blocks{}});
    EXPECT_EQ(*ok("a166426c6f636b739fff"), SyncResponse{Blocks{}});
    EXPECT_FALSE(ok("6448656164"));                        // bare Head
    EXPECT_FALSE(ok("a16448656164a0"));                    // Head without number
    EXPECT_FALSE(ok("a166426c6f636b7381a0"));              // a block that does not read
    EXPECT_FALSE(ok("a167476574486561 64a0"));             // a request's name
    // An empty map is well-formed CBOR, so this failure comes from the block's missing content and
    // not from the shape of the input.
    EXPECT_EQ(ok("a166426c6f636b7381a0").error().category(), Category::Other);
}

// An unknown key's value nests: 127 levels in all pass, 128 are refused.
TEST(SyncCbor, NestingLimit) {
    const auto with_depth = [](std::size_t levels) {
        // outer map (1), field map (2), then levels - 2 nested arrays
        Bytes b = hex("a169476574426c6f636b73a36466726f6d0162746f016178");
        // Each 0x81 is an array of one element and opens one level; the 0x00 at the bottom is a
        // number and adds none. For 127 levels that is 125 arrays under the two maps, all behind
        // the unknown key "x", so only the skipping code meets them.
        b.insert(b.end(), levels - 2, 0x81);
        b.push_back(0x00);
        return b;
    };
    EXPECT_TRUE(SyncRequest::decode(with_depth(127)));
    auto deep = SyncRequest::decode(with_depth(128));
    ASSERT_FALSE(deep);
    // The kind is checked as well, so the refusal has to come from the depth and not from some
    // other fault in these bytes.
    EXPECT_EQ(deep.error().kind, CborError::Kind::DepthExceeded);
}

// ---------------------------------------------------------------- framing

using tessaril::runtime::Task;
using tessaril::libp2p::TransportError;

// A stream over bytes in memory that counts what it hands out and keeps what
// is written to it.
struct MemStream final : tessaril::libp2p::Stream {
    explicit MemStream(Bytes in) : data(std::move(in)) {}
    Bytes data;
    std::size_t pos = 0;
    Bytes written;
    Task<tessaril::Result<std::size_t, TransportError>> read_some(std::span<std::uint8_t> buf) override {
        // Gives as much as the buffer takes, and 0 once the data is used up, which read_up_to
        // takes as the end. pos then tells how many bytes the reader took, which is how the tests
        // see that a limit was kept.
        const std::size_t n = std::min(buf.size(), data.size() - pos);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
        pos += n;
        co_return n;
    }
    Task<tessaril::Result<void, TransportError>> write(tessaril::ByteView d) override {
        written.insert(written.end(), d.begin(), d.end());
        co_return tessaril::Result<void, TransportError>{};
    }
    Task<tessaril::Result<void, TransportError>> close_write() override {
        co_return tessaril::Result<void, TransportError>{};
    }
    void reset() override {}
};

// A body of exactly `size` bytes: `prefix` opens a map whose last key takes
// a byte string with a four-byte length that fills the rest.
Bytes padded_value(std::string_view prefix, std::size_t size) {
    // size must leave room for the prefix, the 0x5a and the four length bytes; a smaller one would
    // make the unsigned length below wrap.
    Bytes b = hex(prefix);
    b.push_back(0x5a);
    // The 4 stands for the length bytes not yet written. The prefix of head_of_size has 19 bytes
    // and 0x5a makes 20, so for a size of 40 the length is 40 - 20 - 4 = 16.
    const std::size_t len = size - b.size() - 4;
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(len >> shift));
    b.resize(size, 0x00);
    return b;
}
// {"Head": {"number": 5, "pad": h'00...'}}
Bytes head_of_size(std::size_t size) { return padded_value("a16448656164a2666e756d6265720563706164", size); }

// Bodies at and past a direction's limit: a complete value filling the limit
// reads (what follows the value is not looked at); one byte more is cut at
// the limit, which is never read past, and fails to decode; so does a body
// that is no CBOR.
TEST(SyncCodec, ReadsToTheEndUpToTheLimit) {
    tessaril::runtime::Runtime rt({.worker_threads = 1});
    // The lambda is a coroutine whose captures live in the closure object. That object lasts until
    // the end of this statement, so through the whole of block_on.
    auto outcome = rt.block_on([&]() -> Task<void> {
        // Small limits, 16 bytes for a request and 40 for a response, keep the bodies short enough
        // to reason about.
        const SyncCodec codec(16, 40);
        // Fills up with 0xff behind a complete value. GetHead has 8 bytes, so half of its 16-byte
        // body is padding that the decoder does not reach.
        const auto padded = [](Bytes b, std::size_t size) {
            b.resize(size, 0xff);
            return b;
        };
        struct Case {
            std::string name;
            Bytes body;
            bool response;
            bool ok;
        };
        const Bytes head = SyncResponse{Head{5}}.encode();
        const auto long_head = head_of_size;
        // GetBlocks{1, 128} has 23 bytes and loses the last 7 at the limit. The response of 41
        // bytes announces a byte string of 17, of which 16 arrive.
        Case cases[] = {
            {"request of exactly the limit", padded(SyncRequest{GetHead{}}.encode(), 16), false, true},
            {"response of exactly the limit", padded(head, 40), true, true},
            {"GetBlocks cut at the request limit", SyncRequest{GetBlocks{1, 128}}.encode(), false, false},
            {"response cut at the limit", long_head(41), true, false},
            {"response that is no CBOR", hex("ff00"), true, false},
            {"empty request", {}, false, false},
        };
        for (auto& c : cases) {
            // The stream gets a copy, because the body is compared with the result further down.
            MemStream s(c.body);
            tessaril::Result<Bytes, SyncCodec::CodecError> r = SyncCodec::CodecError{};
            if (c.response) r = co_await codec.read_response(s);
            else r = co_await codec.read_request(s);
            // Inside a coroutine only the EXPECT macros can be used: the ASSERT ones contain a
            // plain return, which a coroutine does not allow.
            EXPECT_EQ(r.has_value(), c.ok) << c.name;
            EXPECT_LE(s.pos, c.response ? 40u : 16u) << c.name;
            if (r) {
                // The whole body is expected back, padding included, since the codec returns what
                // it read and not a fresh encoding of the value.
                EXPECT_EQ(*r, c.body) << c.name;
            }
        }
        {  // long_head builds a value of exactly its size
            // Without this, the refusal of the 41-byte body would prove little: the same
            // construction at 40 bytes has to decode, which leaves the cut as the cause.
            const Bytes fits = long_head(40);
            EXPECT_EQ(fits.size(), 40u);
            EXPECT_TRUE(SyncResponse::decode(fits));
            MemStream s(fits);
            EXPECT_TRUE(co_await codec.read_response(s));
        }
        {  // the writer puts the whole body on the stream as it is
            MemStream s({});
            EXPECT_TRUE(co_await codec.write_request(s, SyncRequest{GetHead{}}.encode()));
            EXPECT_EQ(s.written, hex("67476574486561 64"));
        }
    }());
    EXPECT_TRUE(outcome);
}

// The real limits: a response of exactly 10 MiB holding one value reads,
// 10 MiB + 1 is cut and fails; a request over 1 MiB likewise.
TEST(SyncCodec, TenMebibyteResponseLimit) {
    tessaril::runtime::Runtime rt({.worker_threads = 1});
    auto outcome = rt.block_on([&]() -> Task<void> {
        // Built without arguments, so the default limits apply, as they do in the codec that
        // build_behaviour makes.
        const SyncCodec codec;
        const auto sized = head_of_size;
        MemStream at(sized(MAX_RESPONSE_BYTES));
        EXPECT_TRUE(co_await codec.read_response(at));
        MemStream over(sized(MAX_RESPONSE_BYTES + 1));
        EXPECT_FALSE(co_await codec.read_response(over));
        // The stream still has one byte left: the reader stopped at the limit and did not look
        // whether more would follow.
        EXPECT_EQ(over.pos, MAX_RESPONSE_BYTES);
        const auto req = [](std::size_t size) {
            Bytes b = hex("a169476574426c6f636b73a36466726f6d0162746f016170 5a");
            // Same arithmetic as padded_value, with the 0x5a already part of the prefix: those 25
            // bytes and the four for the length come off the size.
            const std::size_t len = size - b.size() - 4;
            for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(len >> shift));
            b.resize(size, 0x00);
            return b;
        };
        MemStream req_at(req(MAX_REQUEST_BYTES));
        EXPECT_TRUE(co_await codec.read_request(req_at));
        MemStream req_over(req(MAX_REQUEST_BYTES + 1));
        EXPECT_FALSE(co_await codec.read_request(req_over));
        EXPECT_EQ(req_over.pos, MAX_REQUEST_BYTES);
    }());
    EXPECT_TRUE(outcome);
}

// ---------------------------------------------------------------- answer budget

TEST(CapSyncBlocks, BudgetOfCompactJson) {
    EXPECT_TRUE(cap_sync_blocks({}).empty());
    constexpr std::uint64_t MIB = 1 << 20;
    // Blocks whose JSON is exactly `size` bytes: extra data is two hex digits
    // a byte, and a one-digit block number against a two-digit one evens out.
    const auto of_size = [](std::uint64_t size) {
        // Subtracting the base from a size below it would wrap, so the sizes asked for must be at
        // least that of a block without extra data.
        const std::uint64_t base = json_size(sample_block(1));
        const std::uint64_t extra = (size - base) / 2;
        // An even difference is filled by extra data alone. An odd one, say 5, takes two bytes for
        // four characters and the number 10 in place of 1 for the fifth.
        Block b = sample_block((size - base) % 2 == 0 ? 1 : 10, extra);
        EXPECT_EQ(json_size(b), size);
        return b;
    };
    const Block nine = of_size(9 * MIB);
    // A block over the budget on its own is still returned, but it leaves no room for the small
    // one added in the next line.
    EXPECT_EQ(cap_sync_blocks({nine}).size(), 1u);
    EXPECT_EQ(cap_sync_blocks({nine, sample_block(2)}).size(), 1u);
    const Block five = of_size(5 * MIB), three = of_size(3 * MIB), one = of_size(MIB);
    const Block three_plus = of_size(3 * MIB + 1);
    EXPECT_EQ(cap_sync_blocks({five, three, one}).size(), 2u);       // 8 MiB exactly
    EXPECT_EQ(cap_sync_blocks({five, three_plus, one}).size(), 1u);  // one byte over
    const auto kept = cap_sync_blocks({one, one, one});
    ASSERT_EQ(kept.size(), 3u);
    // The blocks kept are the leading ones, unchanged and in their order.
    EXPECT_EQ(kept[0], one);
}

// ---------------------------------------------------------------- message id

TEST(MessageId, PayloadHash) {
    // Fixed values for an empty and a short payload. A change to the hash, to the length that goes
    // in first or to the byte order of the result changes them, and nodes that disagree on ids
    // would no longer recognise each other's messages as the same.
    EXPECT_EQ(tessaril::hex::encode(message_id({})), "bd60acb658c79e45");
    EXPECT_EQ(tessaril::hex::encode(message_id(text_bytes("abc"))), "4aa3e4b34416e6c9");
}

}  // namespace
