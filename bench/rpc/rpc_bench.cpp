// The RPC form of a full block: 1,400 signed EIP-1559 transfers (about a
// 30M-gas block) with full transaction objects, beside the signer recovery
// that the form must do once per transaction, which bounds it from below.

#include <benchmark/benchmark.h>

#include <array>

#include "tessaril/rpc/serialize.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/types/block.hpp"

namespace {

using tessaril_types::Transaction;
using tessaril_types::block::Block;

const Block& big_block() {
    static const Block block = [] {
        Block b;
        b.header.number = 1'000'000;
        b.header.gas_limit = 30'000'000;
        b.header.base_fee_per_gas = 1'000'000'007;
        b.header.extra_data = tessaril_types::ByteString(tessaril::Bytes(32, 0x42));
        std::array<std::uint8_t, 32> secret{};
        secret[31] = 1;
        for (std::uint64_t i = 0; i < 1400; ++i) {
            Transaction tx;
            tx.kind = tessaril_types::TxKind::Eip1559{2'000'000'000, 1'000'000'000};
            tx.chain_id = 7777;
            tx.nonce = i;
            tx.gas_limit = 21'000;
            tessaril_types::AccountAddress to;
            to.bytes[0] = static_cast<std::uint8_t>(i);
            tx.to = to;
            tx.value = tessaril::Uint256(i * 1'000'000'007);
            secret[30] = static_cast<std::uint8_t>(i % 251);
            const auto digest = tx.signing_hash();
            auto sig = tessaril::secp256k1::sign_recoverable(secret, digest.bytes);
            if (!sig) std::abort();
            tx.signature.r = tessaril::Uint256::from_be_bytes(sig->r);
            tx.signature.s = tessaril::Uint256::from_be_bytes(sig->s);
            tx.signature.y_parity = sig->recovery_id == 1;
            b.transactions.push_back(std::move(tx));
        }
        return b;
    }();
    return block;
}

void block_full_ours(benchmark::State& state) {
    const Block& b = big_block();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = tessaril_rpc::serialize::block_to_json(b, true);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(block_full_ours)->Name("block_full_1400/ours")->Unit(benchmark::kMillisecond);

void block_full_recovery_only(benchmark::State& state) {
    const Block& b = big_block();
    for (auto _ : state)
        for (const auto& tx : b.transactions) benchmark::DoNotOptimize(tx.recover_signer());
}
BENCHMARK(block_full_recovery_only)->Name("block_full_1400/recovery_only")->Unit(benchmark::kMillisecond);

void block_hashes_ours(benchmark::State& state) {
    const Block& b = big_block();
    for (auto _ : state) benchmark::DoNotOptimize(tessaril_rpc::serialize::block_to_json(b, false));
}
BENCHMARK(block_hashes_ours)->Name("block_hashes_1400/ours")->Unit(benchmark::kMillisecond);

}  // namespace
