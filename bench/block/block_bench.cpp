// A block of 1,400 EIP-1559 transfers, as the block store, the gossip
// network and consensus values carry it: written and read as JSON (our typed
// reader into a Block beside nlohmann-json parsing the same text into a
// document tree) and as the CBOR form of catch-up sync.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "tessaril/types/block.hpp"
#include "tessaril/types/cbor_block.hpp"

namespace {

using namespace tessaril_types;

// Fills any type that has a bytes array, with one generator draw per byte of which the low eight
// bits are kept. The result depends only on the generator's state, so the order of calls matters.
template <class T>
T random_bytes(std::mt19937_64& rng) {
    T out;
    for (auto& b : out.bytes) b = static_cast<std::uint8_t>(rng());
    return out;
}

Uint256 random_word(std::mt19937_64& rng) {
    std::array<std::uint8_t, 32> be;
    for (auto& b : be) b = static_cast<std::uint8_t>(rng());
    return Uint256::from_be_bytes32(be.data());
}

// Builds the block once, on first use, from a fixed seed, so every benchmark and every run works
// on the same content. Roots and signatures are random filler: the block is meant to be encoded
// and decoded, not executed.
const block::Block& transfers() {
    static const block::Block b = [] {
        std::mt19937_64 rng(1400);
        block::Block out;
        out.header.parent_hash = random_bytes<Bytes32>(rng);
        out.header.beneficiary = random_bytes<AccountAddress>(rng);
        out.header.state_root = random_bytes<Bytes32>(rng);
        out.header.transactions_root = random_bytes<Bytes32>(rng);
        out.header.receipts_root = random_bytes<Bytes32>(rng);
        out.header.number = 1'234'567;
        out.header.gas_limit = 30'000'000;
        // 1400 × 21,000 = 29,400,000, which stays below the gas limit of 30,000,000.
        out.header.gas_used = 1400 * 21'000;
        out.header.timestamp = 1'700'000'000;
        out.header.mix_hash = random_bytes<Bytes32>(rng);
        out.header.base_fee_per_gas = 1'000'000'007;
        for (int i = 0; i < 1400; ++i) {
            Transaction tx;
            // The first fee lies in [2·10^9, 3·10^9) and the second in [0, 2·10^9), so the second
            // is always the smaller. Braces evaluate their elements from left to right, which
            // keeps the draws in a fixed order.
            tx.kind = transaction::Eip1559Fees{2'000'000'000 + rng() % 1'000'000'000, rng() % 2'000'000'000};
            tx.chain_id = 734861;
            tx.nonce = rng() % 10'000;
            tx.gas_limit = 21'000;
            tx.to = random_bytes<AccountAddress>(rng);
            // A 64-bit draw times 10^9 stays below 2^94, so the product cannot overflow 256 bits.
            tx.value = Uint256(rng()) * Uint256(1'000'000'000);
            // The shift clears the top bit of the second word, so it is below 2^255.
            tx.signature = Signature{random_word(rng), random_word(rng) >> 1, rng() % 2 == 1};
            out.transactions.push_back(tx);
        }
        out.seal = Signature{random_word(rng), random_word(rng) >> 1, true};
        return out;
    }();
    return b;
}

// Encoded once and cached. Callers that fetch it before or after their loop keep the cost of
// encoding out of the timing.
const std::string& json_text() {
    static const std::string text = to_json(transfers());
    return text;
}

const tessaril::Bytes& cbor_bytes() {
    static const tessaril::Bytes bytes = to_cbor(transfers());
    return bytes;
}

void block_json_write_ours(benchmark::State& state) {
    const auto& b = transfers();
    std::string out;
    for (auto _ : state) {
        // Clearing keeps the buffer's capacity, so after the first pass the loop times the writing
        // and not the growth of the string.
        out.clear();
        json::Writer w(out);
        write_value(w, b);
        benchmark::DoNotOptimize(out.data());
    }
    // The cached text stands for the size of one pass, so the throughput is in bytes of JSON.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json_text().size()));
}

void block_json_read_ours(benchmark::State& state) {
    const auto& text = json_text();
    for (auto _ : state) {
        auto b = from_json<block::Block>(text);
        if (!b) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(b);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void block_json_read_nlohmann(benchmark::State& state) {
    const auto& text = json_text();
    for (auto _ : state) {
        // nlohmann's parse throws on malformed text, so there is no result to test here. The tree
        // is freed at the end of each pass, and that cost is timed too.
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Reuses one output buffer like the JSON writer, so the two formats are timed under the same
// conditions.
void block_cbor_write_ours(benchmark::State& state) {
    const auto& b = transfers();
    tessaril::Bytes out;
    for (auto _ : state) {
        out.clear();
        cbor::Writer w(out);
        serialize(w, b);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cbor_bytes().size()));
}

// Decodes the cached CBOR into a typed Block. Its throughput counts CBOR bytes, so compare it with
// the JSON reader by time per block and not by bytes per second.
void block_cbor_read_ours(benchmark::State& state) {
    const auto& bytes = cbor_bytes();
    for (auto _ : state) {
        auto b = from_cbor<block::Block>(bytes);
        if (!b) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(b);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

// The part before the slash names the task and the part after it the implementation, so rivals on
// one task share a prefix.
BENCHMARK(block_json_write_ours)->Name("block_json_write/ours");
BENCHMARK(block_json_read_ours)->Name("block_json_read/ours");
BENCHMARK(block_json_read_nlohmann)->Name("block_json_read/nlohmann");
BENCHMARK(block_cbor_write_ours)->Name("block_cbor_write/ours");
BENCHMARK(block_cbor_read_ours)->Name("block_cbor_read/ours");
