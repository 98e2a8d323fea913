// Our writer and reader judged by npm `cbor` (tools/oracles/cbor.mjs): every
// described value is written byte for byte as npm writes it and reads back to
// the same description; every hand-picked input reads as npm reads it, or is
// refused where npm refuses it.

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tessaril/cbor.hpp"
#include "tessaril/hex.hpp"

namespace tessaril::cbor {
namespace {

using nlohmann::json;

json load_fixture() {
    std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/cbor.json");
    EXPECT_TRUE(in.good());
    return json::parse(in);
}

Bytes unhex(const std::string& text) {
    auto r = hex::decode(text);
    EXPECT_TRUE(r);
    return r ? *r : Bytes{};
}

void write_value(Writer& w, const json& d) {
    const std::string t = d.at("t");
    if (t == "uint") {
        w.uint(std::stoull(d.at("v").get<std::string>()));
    } else if (t == "nint") {
        // -1 - n: n is the magnitude minus one, computed on the text so -2^64 fits.
        const std::string v = d.at("v");
        const std::string mag = v.substr(1);
        if (mag == "18446744073709551616") {
            w.negative(~std::uint64_t{0});
        } else {
            w.negative(std::stoull(mag) - 1);
        }
    } else if (t == "bytes") {
        w.bytes(unhex(d.at("hex")));
    } else if (t == "text") {
        w.text(d.at("v").get<std::string>());
    } else if (t == "array") {
        w.array(d.at("items").size());
        for (const auto& item : d.at("items")) write_value(w, item);
    } else if (t == "map") {
        w.map(d.at("pairs").size());
        for (const auto& pair : d.at("pairs")) {
            write_value(w, pair.at(0));
            write_value(w, pair.at(1));
        }
    } else if (t == "bool") {
        w.boolean(d.at("v").get<bool>());
    } else if (t == "null") {
        w.null();
    } else if (t == "undefined") {
        w.undefined();
    } else if (t == "tag") {
        w.tag(std::stoull(d.at("tag").get<std::string>()));
        write_value(w, d.at("value"));
    } else if (t == "simple") {
        w.simple(d.at("v").get<std::uint8_t>());
    } else {
        ADD_FAILURE() << "unknown description " << t;
    }
}

// Reads one item of any type into the fixture's description form. TESSARIL_TRY
// stands alone in its statement: a return out of a statement expression in
// the middle of a braced initializer skips the destructors of the temporaries
// already built there.
Result<json, CborError> read_value(Reader& r) {
    const Head h = TESSARIL_TRY(r.peek_head());
    switch (h.major) {
    case Major::Unsigned: {
        const std::uint64_t v = TESSARIL_TRY(r.read_uint());
        return json{{"t", "uint"}, {"v", std::to_string(v)}};
    }
    case Major::Negative: {
        (void)TESSARIL_TRY(r.read_head());
        // -1 - n, written out in decimal without overflow.
        std::string v = h.argument == ~std::uint64_t{0} ? "18446744073709551616"
                                                        : std::to_string(h.argument + 1);
        return json{{"t", "nint"}, {"v", "-" + v}};
    }
    case Major::Bytes: {
        const ByteView v = TESSARIL_TRY(r.read_bytes());
        return json{{"t", "bytes"}, {"hex", hex::encode(v)}};
    }
    case Major::Text: {
        const std::string_view v = TESSARIL_TRY(r.read_text());
        return json{{"t", "text"}, {"v", std::string(v)}};
    }
    case Major::Array: {
        Container c = TESSARIL_TRY(r.enter_array());
        json items = json::array();
        while (TESSARIL_TRY(r.next(c))) {
            json item = TESSARIL_TRY(read_value(r));
            items.push_back(std::move(item));
        }
        return json{{"t", "array"}, {"items", items}};
    }
    case Major::Map: {
        Container c = TESSARIL_TRY(r.enter_map());
        json pairs = json::array();
        while (TESSARIL_TRY(r.next(c))) {
            json k = TESSARIL_TRY(read_value(r));
            json v = TESSARIL_TRY(read_value(r));
            pairs.push_back(json::array({k, v}));
        }
        return json{{"t", "map"}, {"pairs", pairs}};
    }
    case Major::Tag: {
        const std::uint64_t tag = TESSARIL_TRY(r.read_tag());
        json value = TESSARIL_TRY(read_value(r));
        return json{{"t", "tag"}, {"tag", std::to_string(tag)}, {"value", value}};
    }
    case Major::Simple:
        break;
    }
    if (h.initial == BYTE_FALSE || h.initial == BYTE_TRUE) {
        const bool v = TESSARIL_TRY(r.read_bool());
        return json{{"t", "bool"}, {"v", v}};
    }
    if (h.initial == BYTE_NULL || h.initial == BYTE_UNDEFINED) {
        (void)r.take_absent();
        return json{{"t", h.initial == BYTE_NULL ? "null" : "undefined"}};
    }
    if (h.is_break()) return CborError{.kind = CborError::Kind::Malformed, .offset = h.offset};
    if (h.info < 24 || h.info == 24) {
        (void)TESSARIL_TRY(r.read_head());
        return json{{"t", "simple"}, {"v", h.argument}};
    }
    return CborError{.kind = CborError::Kind::Unsupported, .offset = h.offset};
}

TEST(CborOracle, WriterMatchesNpmAndReadsBack) {
    const json doc = load_fixture();
    ASSERT_GT(doc.at("encode").size(), 50u);
    for (const auto& c : doc.at("encode")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        Bytes out;
        Writer w(out);
        write_value(w, c.at("value"));
        EXPECT_EQ(hex::encode(out), c.at("hex").get<std::string>());

        Reader r(out);
        auto back = read_value(r);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, c.at("value"));
        EXPECT_TRUE(r.at_end());
        EXPECT_EQ(r.depth_left(), DEFAULT_DEPTH_BUDGET);
    }
}

TEST(CborOracle, ReaderAgreesWithNpm) {
    const json doc = load_fixture();
    ASSERT_GT(doc.at("decode").size(), 20u);
    for (const auto& c : doc.at("decode")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const Bytes in = unhex(c.at("hex"));
        Reader r(in);
        auto got = read_value(r);
        if (got) {
            if (auto end = r.expect_end(); !end) got = end.error();
        }
        if (c.at("expect") == "error") {
            EXPECT_FALSE(got) << "read as " << got->dump();
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.at("expect"));
        }

        // Skipping walks any item npm reads. (Skipping does not judge text
        // contents, so the UTF-8 refusals are the reader's alone.)
        if (c.at("expect") != "error") {
            Reader s(in);
            auto skipped = s.skip();
            ASSERT_TRUE(skipped) << skipped.error().message();
            EXPECT_TRUE(s.at_end());
        }
    }
}

}  // namespace
}  // namespace tessaril::cbor
