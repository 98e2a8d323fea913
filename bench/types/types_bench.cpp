// Transactions: sender recovery against the bare libsecp256k1 calls on the
// same signatures, plus the envelope, hash and raw-decoding paths that the
// pool and the RPC server run per transaction.
//
// The inputs are 64 ordinary transfers and token calls (half legacy, half
// EIP-1559), each signed by its own key. recover_signer/ours computes the
// signing hash from the record, recovers and hashes the key; the reference
// starts from the signing hash already computed, so the gap includes the
// signing hash itself.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>
#include <vector>

#include "tessaril/keccak.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/types/raw_decode.hpp"
#include "tessaril/types/transaction.hpp"

namespace {

using tessaril_types::Bytes32;
using tessaril_types::Transaction;
using tessaril_types::TxKind;

// Builds one fixed set of 64 signed transactions and times single operations on it. The three
// vectors run in parallel: index i gives a transaction, the hash its key signed and its enveloped
// bytes, so every benchmark can start from the stage it needs without paying for the earlier ones.
// input() fills them on first use, and each benchmark calls it before its loop, which keeps key
// derivation and signing out of the timings. The loops then step through the set one transaction
// per iteration and wrap from 63 to 0.
struct Input {
    std::vector<Transaction> txs;
    std::vector<Bytes32> signing_hashes;
    std::vector<tessaril::Bytes> raw;
};

const Input& input() {
    static const Input in = [] {
        Input v;
        for (std::uint8_t i = 0; i < 64; ++i) {
            // Keys are hashes of the index, so every run signs with the same 64 keys.
            const auto secret = tessaril::keccak::keccak256(std::array<std::uint8_t, 2>{0x5e, i});
            Transaction tx;
            // Parity picks the fee kind and i % 4 picks the payload, which gives 16 of each
            // combination: 0 is a legacy transfer, 1 an EIP-1559 transfer, 2 a legacy token call,
            // 3 an EIP-1559 token call.
            if (i % 2 == 0) tx.kind = TxKind::Legacy{20000000000ULL + i};
            else tx.kind = TxKind::Eip1559{30000000000ULL, 1000000000ULL + i};
            tx.chain_id = 734861;
            tx.nonce = 1000u + i;
            // 21000 is the base cost of a plain transfer; token calls get more because they run
            // code.
            tx.gas_limit = i % 4 < 2 ? 21000 : 65000;
            tessaril_types::AccountAddress to;
            to.bytes.fill(static_cast<std::uint8_t>(0x40 + i));
            tx.to = to;
            tx.value = tessaril::Uint256(1000000000000000ULL * (i + 1));
            if (i % 4 >= 2) {
                // An ERC-20 transfer call: selector, address, amount.
                tessaril::Bytes data(68, 0);
                data[0] = 0xa9; data[1] = 0x05; data[2] = 0x9c; data[3] = 0xbb;
                // The call is 4 + 32 + 32 bytes. Byte 35 ends the address word and byte 67 the
                // amount word, so i = 2 pays 100 units to the address ending in 02.
                data[35] = i;
                data[67] = 0x64;
                tx.input = tessaril_types::ByteString(std::move(data));
            }
            // Taken once all the fields above are set, since the signature covers them; a later
            // change would make recovery yield another sender.
            const Bytes32 h = tx.signing_hash();
            const auto sig = *tessaril::secp256k1::sign_recoverable(secret, h.bytes);
            tx.signature = {tessaril::Uint256::from_be_bytes(sig.r), tessaril::Uint256::from_be_bytes(sig.s),
                            sig.recovery_id == 1};
            tessaril::Bytes raw;
            // Encoded after the signature is stored, because the raw form carries it.
            tx.encode_enveloped(raw);
            v.txs.push_back(tx);
            v.signing_hashes.push_back(h);
            v.raw.push_back(std::move(raw));
        }
        return v;
    }();
    return in;
}

void recover_signer_ours(benchmark::State& state) {
    const auto& in = input();
    std::size_t i = 0;
    for (auto _ : state) {
        auto sender = in.txs[i].recover_signer();
        benchmark::DoNotOptimize(sender);
        i = (i + 1) % in.txs.size();
    }
}

void recover_signer_libsecp256k1(benchmark::State& state) {
    const auto& in = input();
    // Created once outside the loop, so its setup is not measured.
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::vector<std::array<unsigned char, 64>> compact(in.txs.size());
    for (std::size_t k = 0; k < in.txs.size(); ++k) {
        // The compact form is r then s, 32 big-endian bytes each. Converting here leaves the timed
        // loop with only the library's own parsing.
        in.txs[k].signature.r.to_be_bytes(compact[k].data());
        in.txs[k].signature.s.to_be_bytes(compact[k].data() + 32);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        secp256k1_ecdsa_recoverable_signature sig;
        secp256k1_pubkey key;
        unsigned char out[65];
        // The serializer reads this as the buffer's size and overwrites it with the length
        // written, so it is set again for each key.
        std::size_t len = sizeof out;
        int ok = secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, compact[i].data(),
                                                                     in.txs[i].signature.y_parity ? 1 : 0);
        ok &= secp256k1_ecdsa_recover(ctx, &key, &sig, in.signing_hashes[i].bytes.data());
        ok &= secp256k1_ec_pubkey_serialize(ctx, out, &len, &key, SECP256K1_EC_UNCOMPRESSED);
        // Skips the one-byte format tag and hashes the 64 bytes of x and y. An address is the last
        // 20 bytes of this digest.
        auto address = tessaril::keccak::keccak256(tessaril::ByteView(out + 1, 64));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(address);
        i = (i + 1) % in.txs.size();
    }
    secp256k1_context_destroy(ctx);
}

void signing_hash_ours(benchmark::State& state) {
    const auto& in = input();
    std::size_t i = 0;
    for (auto _ : state) {
        auto h = in.txs[i].signing_hash();
        benchmark::DoNotOptimize(h);
        i = (i + 1) % in.txs.size();
    }
}

void hash_ours(benchmark::State& state) {
    const auto& in = input();
    std::size_t i = 0;
    for (auto _ : state) {
        auto h = in.txs[i].hash();
        benchmark::DoNotOptimize(h);
        i = (i + 1) % in.txs.size();
    }
}

void encode_enveloped_ours(benchmark::State& state) {
    const auto& in = input();
    tessaril::Bytes out;
    // Clearing keeps the capacity, so encodings of up to 512 bytes never allocate inside the loop.
    out.reserve(512);
    std::size_t i = 0;
    for (auto _ : state) {
        out.clear();
        in.txs[i].encode_enveloped(out);
        benchmark::DoNotOptimize(out.data());
        i = (i + 1) % in.txs.size();
    }
}

void decode_raw_transaction_ours(benchmark::State& state) {
    const auto& in = input();
    std::size_t i = 0;
    for (auto _ : state) {
        auto tx = tessaril_types::raw_decode::decode_raw_transaction(in.raw[i]);
        benchmark::DoNotOptimize(tx);
        i = (i + 1) % in.raw.size();
    }
}

}  // namespace

BENCHMARK(recover_signer_ours)->Name("recover_signer/ours");
BENCHMARK(recover_signer_libsecp256k1)->Name("recover_signer/libsecp256k1");
BENCHMARK(signing_hash_ours)->Name("signing_hash/ours");
BENCHMARK(hash_ours)->Name("hash/ours");
BENCHMARK(encode_enveloped_ours)->Name("encode_enveloped/ours");
BENCHMARK(decode_raw_transaction_ours)->Name("decode_raw_transaction/ours");
