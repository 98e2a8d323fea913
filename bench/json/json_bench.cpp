// Reading a block-sized JSON document: 1,400 transaction-like objects with
// hex strings and bare numbers, as a block in the store or on the wire holds.
// Then the document tree's cost on hostile shapes: the time of a 160,000-key
// object (a genesis `alloc` of that size), and the heap bytes a parse holds
// per byte of text and per value, counted by a replaced operator new.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/json/read.hpp"
#include "tessaril/json/value.hpp"
#include "tessaril/testing/alloc_counter.hpp"

namespace {

using namespace tessaril::json;

// Generates JSON texts in memory and measures how fast they are read, with nlohmann's parser as
// the yardstick for building a tree and for validating. The texts are function-local statics,
// built on first use and then shared, and each benchmark fetches its text before its loop so that
// generation is not timed. Throughput is reported as bytes of text per second, which makes the
// rows on one text comparable. The memory benchmark picks its text by index from shapes() and
// reports heap bytes instead of relying on time alone.
std::string hex_string(std::mt19937_64& rng, std::size_t bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s = "0x";
    for (std::size_t i = 0; i < bytes * 2; ++i) s += DIGITS[rng() % 16];
    return s;
}

// The fixed seed makes the text identical in every run, so results can be compared. The fields
// share one generator, so adding or reordering a draw changes all the values after it. Within an
// object the writer takes a key and then its value, and each begin needs its matching end.
const std::string& document() {
    static const std::string doc = [] {
        std::mt19937_64 rng(42);
        std::string out;
        Writer w(out);
        w.begin_array();
        for (int i = 0; i < 1400; ++i) {
            w.begin_object();
            w.key("kind");
            w.begin_object();
            w.key("Eip1559");
            w.begin_object();
            w.key("max_fee_per_gas");
            // The cast comes before the product, which can reach about 1.8 × 10^22 and would wrap
            // in 64 bits. This puts numbers wider than 64 bits into the text.
            w.u128(static_cast<unsigned __int128>(rng()) * 1000);
            w.key("max_priority_fee_per_gas");
            w.u64(rng() % 1000000000);
            w.end_object();
            w.end_object();
            w.key("chain_id");
            w.u64(734861);
            w.key("nonce");
            w.u64(rng() % 100000);
            w.key("gas_limit");
            w.u64(21000 + rng() % 1000000);
            w.key("to");
            w.string(hex_string(rng, 20));
            w.key("value");
            w.string("0x" + std::to_string(rng() % 1000000));
            w.key("input");
            // The length is drawn first, then the digits: 0 to 199 bytes, so the string has
            // between 2 characters (a bare 0x) and 400.
            w.string(hex_string(rng, rng() % 200));
            w.key("signature");
            w.begin_object();
            w.key("r");
            w.string(hex_string(rng, 32));
            w.key("s");
            w.string(hex_string(rng, 32));
            w.key("y_parity");
            w.boolean(rng() % 2 == 0);
            w.end_object();
            w.end_object();
        }
        w.end_array();
        return out;
    }();
    return doc;
}

// The tree is destroyed at the end of each pass, so the timing covers freeing it as well as
// building it.
void json_parse_ours_tree(benchmark::State& state) {
    const auto& doc = document();
    for (auto _ : state) {
        auto v = Value::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The pull path as record readers use it: every string decoded, every number
// classified, nothing kept.
void json_parse_ours_pull(benchmark::State& state) {
    const auto& doc = document();
    for (auto _ : state) {
        // A reader moves forward through the text, so each pass needs a new one.
        Reader r(doc);
        std::size_t strings = 0;
        // A lambda cannot name itself, so it is handed itself as an argument to recurse into
        // arrays and objects. Each step returns the first error it meets, which ends the whole
        // walk.
        auto walk = [&](auto& self) -> Status {
            auto k = r.peek_kind();
            if (!k) return std::move(k).error();
            switch (*k) {
                case Kind::String: { auto s = r.read_string(); if (!s) return std::move(s).error(); strings += s->size(); return {}; }
                case Kind::Number: { auto n = r.read_number("n"); if (!n) return std::move(n).error(); return {}; }
                case Kind::Bool: { auto b = r.read_bool(); if (!b) return std::move(b).error(); return {}; }
                case Kind::Null: return r.read_null();
                case Kind::Array: return read_array(r, "a sequence", [&](Reader&) { return self(self); });
                case Kind::Object: {
                    // The calls follow the grammar: ask for a next key, read it, read the colon,
                    // then walk the value. Leaving out a step would put the reader at the wrong
                    // token.
                    if (auto s = r.begin_object(); !s) return s;
                    for (;;) {
                        auto more = r.has_next_key();
                        if (!more) return std::move(more).error();
                        if (!*more) break;
                        if (auto key = r.read_key(); !key) return std::move(key).error();
                        if (auto s = r.read_colon(); !s) return s;
                        if (auto s = self(self); !s) return s;
                    }
                    return r.end_object();
                }
            }
            return {};
        };
        auto s = walk(walk);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(strings);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void json_parse_ours_skip(benchmark::State& state) {
    const auto& doc = document();
    for (auto _ : state) {
        Reader r(doc);
        // One call passes over the whole top-level array, with no callback and no values handed
        // out.
        auto s = r.skip_value();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void json_parse_nlohmann(benchmark::State& state) {
    const auto& doc = document();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// accept() checks the syntax and returns a bool without building a tree, so it is the counterpart
// of the skip benchmark, not of the tree one.
void json_validate_nlohmann(benchmark::State& state) {
    const auto& doc = document();
    for (auto _ : state) {
        bool ok = nlohmann::json::accept(doc);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// {"000000":1,"000001":1,...}: 160,000 distinct keys, about 1.8 MB.
const std::string& wide_object() {
    // An entry such as "000042":1 takes 10 characters, so the text is 1,600,000 plus 159,999
    // commas and 2 braces, 1,760,001 bytes. Padding to six digits gives the keys equal length and
    // ascending order; the subtraction needs an index of at most six digits.
    static const std::string doc = [] {
        std::string out = "{";
        for (int i = 0; i < 160'000; ++i) {
            if (i != 0) out += ',';
            const std::string digits = std::to_string(i);
            out += '"';
            out.append(6 - digits.size(), '0');
            out += digits;
            out += "\":1";
        }
        out += '}';
        return out;
    }();
    return doc;
}

// A JSON-RPC request of about 1.2 MB whose params are small values.
std::string request_of(std::string_view item, std::size_t count) {
    // Besides the items, the request holds six values: the outer object, the version, the id, the
    // method and the two nested arrays. The counts in shapes() add 6 for them.
    std::string out = R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[[)";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ',';
        out += item;
    }
    out += "]]}";
    return out;
}

struct Shape {
    const char* name;
    std::string text;
    // Zero means not counted, and json_parse_memory then leaves out the per-value figure.
    std::size_t values;  // values in the document, keys not counted
};

const std::vector<Shape>& shapes() {
    // The position in this list is the benchmark argument, so the registered range 0 to 5 must
    // change with its length. An item of {"a":1} is two values, an object and a number, hence 2 ×
    // 170,000 + 6 = 340,006.
    static const std::vector<Shape> all = [] {
        std::vector<Shape> v;
        v.push_back({"object_160k_keys", wide_object(), 160'001});
        v.push_back({"request_numbers", request_of("1", 600'000), 600'006});
        v.push_back({"request_strings", request_of("\"a\"", 300'000), 300'006});
        v.push_back({"request_empty_arrays", request_of("[]", 400'000), 400'006});
        v.push_back({"request_objects", request_of(R"({"a":1})", 170'000), 340'006});
        v.push_back({"block", document(), 0});
        return v;
    }();
    return all;
}

void json_parse_wide_object(benchmark::State& state) {
    const auto& doc = wide_object();
    for (auto _ : state) {
        auto v = Value::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Heap bytes of one parse: the peak while parsing and what the tree keeps,
// per byte of text and per value.
void json_parse_memory(benchmark::State& state) {
    const Shape& shape = shapes()[static_cast<std::size_t>(state.range(0))];
    std::size_t peak = 0;
    std::size_t kept = 0;
    for (auto _ : state) {
        // The scope opens just before the parse, so building the text is not counted. Live bytes
        // must be read while v still exists, or the tree would already be freed.
        tessaril::testing::AllocScope scope;
        auto v = Value::parse(shape.text);
        kept = scope.live_bytes();
        peak = scope.peak_bytes();
        benchmark::DoNotOptimize(v);
    }
    const double body = static_cast<double>(shape.text.size());
    state.SetLabel(shape.name);
    state.counters["body_bytes"] = body;
    // If the wide object kept 17,600,010 bytes, for example, that would be 10 per byte of its text
    // and 110 per value.
    state.counters["peak_per_body_byte"] = static_cast<double>(peak) / body;
    state.counters["kept_per_body_byte"] = static_cast<double>(kept) / body;
    if (shape.values != 0)
        state.counters["kept_per_value"] = static_cast<double>(kept) / static_cast<double>(shape.values);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * shape.text.size()));
}

}  // namespace

BENCHMARK(json_parse_wide_object)->Name("json_parse/object_160k_keys")->Unit(benchmark::kMillisecond);
BENCHMARK(json_parse_memory)->Name("json_parse_memory")->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(json_parse_ours_tree)->Name("json_parse/ours_tree");
BENCHMARK(json_parse_nlohmann)->Name("json_parse/nlohmann");
BENCHMARK(json_parse_ours_pull)->Name("json_pull/ours");
BENCHMARK(json_parse_ours_skip)->Name("json_validate/ours_skip");
BENCHMARK(json_validate_nlohmann)->Name("json_validate/nlohmann");
