// Decoding a gossiped batch: one list of 1,400 legacy-transaction-shaped
// items (nonce, gas price, gas, to, value, data, v, r, s), about 160 KB.
// No C++ RLP library is packaged to stand beside ours; the reference judge of
// correctness lives in the tests (a JavaScript decoder's generated fixture).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>

#include "tessaril/rlp.hpp"

namespace {

using namespace tessaril;

// Shared by the generator and the items-per-second counters, so the reported rate stays that of
// the list really built.
constexpr std::size_t ITEMS = 1400;

// The seed is fixed, so every run encodes the same bytes. The payload is built first because the
// outer list header must state its length.
Bytes make_batch() {
    std::mt19937_64 rng(1400);
    Bytes payload;
    for (std::size_t i = 0; i < ITEMS; ++i) {
        std::array<std::uint8_t, 20> to{};
        std::array<std::uint8_t, 32> r{}, s{};
        for (auto& b : to) b = static_cast<std::uint8_t>(rng());
        // Setting the low bit keeps every byte non-zero (0x00 becomes 0x01), so r and s have no
        // leading zero byte, which an RLP integer may not carry, and both stay 32 bytes long.
        for (auto& b : r) b = static_cast<std::uint8_t>(rng() | 1);
        for (auto& b : s) b = static_cast<std::uint8_t>(rng() | 1);
        // Length 0 to 63, so empty data occurs too.
        Bytes data(rng() % 64, 0xab);
        const auto mark = rlp::begin_list(payload);
        rlp::append_uint(payload, std::uint64_t{rng() % 100000});
        rlp::append_uint(payload, static_cast<unsigned __int128>(rng() % 100'000'000'000ULL));
        rlp::append_uint(payload, std::uint64_t{21000 + rng() % 100000});
        rlp::append_bytes(payload, to);
        // Widened before the shift: a 64-bit draw moved up by 8 bits needs up to 72, more than a
        // u64 holds.
        rlp::append_uint(payload, static_cast<unsigned __int128>(rng()) << 8);
        rlp::append_bytes(payload, data);
        rlp::append_uint(payload, std::uint64_t{37 + rng() % 2});
        rlp::append_uint_be(payload, r);
        rlp::append_uint_be(payload, s);
        rlp::end_list(payload, mark);
    }
    Bytes out;
    rlp::write_list_header(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Built on the first call and kept. The benchmarks call this before their timed loop, so
// generation is not measured.
const Bytes& batch() {
    static const Bytes b = make_batch();
    return b;
}

// Frame check of the whole tree, no field interpretation.
void decode_exact_ours(benchmark::State& state) {
    const Bytes& in = batch();
    for (auto _ : state) {
        auto item = rlp::decode_exact(in);
        benchmark::DoNotOptimize(item);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ITEMS));
}
BENCHMARK(decode_exact_ours)->Name("rlp_decode_exact_1400/ours");

// What a transaction decoder does: every field through its typed reader.
void decode_fields_ours(benchmark::State& state) {
    const Bytes& in = batch();
    for (auto _ : state) {
        // The readers advance the cursor, so each iteration needs a new one at the start of the
        // batch.
        ByteView cursor = in;
        auto outer = rlp::read_list(cursor);
        std::uint64_t sum = 0;
        while (!outer->empty()) {
            auto tx = rlp::read_list(outer->rest());
            if (!tx) break;
            // A reference, not a copy: each read moves the same cursor on to the next field, so
            // the reads must keep the order in which make_batch appends them.
            ByteView& f = tx->rest();
            sum += *rlp::read_u64(f);
            // Losing high bits here does no harm, since the sum exists only to keep the reads from
            // being optimised away.
            sum += static_cast<std::uint64_t>(*rlp::read_u128(f));
            sum += *rlp::read_u64(f);
            sum += (*rlp::read_address_or_empty(f))->size();
            sum += rlp::read_uint_be(f, 32)->size();
            sum += rlp::read_bytes(f)->size();
            sum += *rlp::read_u64(f);
            sum += rlp::read_uint_be(f, 32)->size();
            sum += rlp::read_uint_be(f, 32)->size();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ITEMS));
}
BENCHMARK(decode_fields_ours)->Name("rlp_decode_fields_1400/ours");

// Rebuilds the batch from its parsed items. Only the list headers are written anew; each
// transaction's fields are copied as one block of bytes.
void encode_ours(benchmark::State& state) {
    const Bytes& in = batch();
    Bytes out;
    out.reserve(in.size());
    for (auto _ : state) {
        // Clearing a vector keeps its capacity, so later passes reuse the buffer.
        out.clear();
        ByteView cursor = in;
        auto outer = rlp::read_list(cursor);
        const auto mark = rlp::begin_list(out);
        while (!outer->empty()) {
            // The payload excludes the item's own header, hence the header written before the
            // copy.
            auto tx = *rlp::read_item(outer->rest());
            rlp::write_list_header(out, tx.payload.size());
            out.insert(out.end(), tx.payload.begin(), tx.payload.end());
        }
        rlp::end_list(out, mark);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(encode_ours)->Name("rlp_reframe_1400/ours");

}  // namespace
