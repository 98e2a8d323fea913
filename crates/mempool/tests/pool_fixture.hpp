#pragma once
// Keys, signed transactions and a pool over in-memory accounts with a
// hand-driven clock, shared by the pool's tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "tessaril/keccak.hpp"
#include "tessaril/mempool/mempool.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/types/constants.hpp"
#include "tessaril/types/testing/sign.hpp"

namespace tessaril_mempool {
/// Readable failures: gtest prints a PoolError by its text.
inline void PrintTo(const PoolError& e, std::ostream* os) { *os << '"' << e.message() << '"'; }
}  // namespace tessaril_mempool

namespace tessaril_mempool::testing {

using tessaril::Uint256;
using tessaril_types::TxKind;

inline constexpr u128 GWEI = 1'000'000'000;

/// A secp256k1 key with its account address.
struct Key {
    std::array<std::uint8_t, 32> secret{};
    AccountAddress address;
};

/// The key whose secret is `index` + 1 (big-endian), offset so that test
/// keys never collide with well-known small secrets of other suites.
inline Key key(std::uint32_t index) {
    Key k;
    const std::uint64_t v = 0x5eed'0000'0000ULL + index;
    for (int i = 0; i < 8; ++i) k.secret[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    auto pub = tessaril::secp256k1::public_key_from_secret(k.secret);
    EXPECT_TRUE(pub);
    const auto digest = tessaril::keccak::keccak256(*pub);
    std::copy(digest.begin() + 12, digest.end(), k.address.bytes.begin());
    return k;
}

/// What a test transaction differs in; defaults make an admissible call.
struct TxSpec {
    std::uint64_t nonce = 0;
    u128 fee_cap = GWEI;          ///< gas price (legacy) or max fee per gas
    std::optional<u128> tip{};    ///< present: an EIP-1559 transaction with this priority fee
    std::uint64_t gas_limit = 21'000;
    bool create = false;          ///< no recipient
    Uint256 value{};
    std::size_t input_len = 0;
    std::uint8_t input_byte = 0;  ///< every input byte
    std::optional<std::uint64_t> chain_id{};  ///< default: the runtime chain id
};

inline Transaction make_tx(const Key& k, const TxSpec& s) {
    Transaction tx;
    if (s.tip) {
        tx.kind = TxKind::Eip1559{s.fee_cap, *s.tip};
    } else {
        tx.kind = TxKind::Legacy{s.fee_cap};
    }
    tx.chain_id = s.chain_id.value_or(tessaril_types::constants::runtime_chain_id());
    tx.nonce = s.nonce;
    tx.gas_limit = s.gas_limit;
    if (!s.create) tx.to = AccountAddress{{0x35, 0x35, 0x35}};
    tx.value = s.value;
    tx.input = tessaril_types::ByteString(tessaril::Bytes(s.input_len, s.input_byte));
    return tessaril_types::testing::signed_by(std::move(tx), k.secret);
}

/// A clock that moves only when told to.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
    [[nodiscard]] MonotonicClock source() const {
        return [ns = ns] { return std::chrono::nanoseconds(ns->load()); };
    }
    void advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

/// A balance no test transaction exhausts.
inline Uint256 rich() { return Uint256(1) << 200; }

/// A pool over in-memory accounts and a manual clock.
struct PoolRig {
    std::shared_ptr<InMemoryAccounts> accounts = std::make_shared<InMemoryAccounts>();
    ManualClock clock;
    std::unique_ptr<Mempool> pool;

    PoolRig() { pool = std::make_unique<Mempool>(accounts, Mempool::Options{clock.source()}); }

    /// Gives `k` a rich account at `nonce`.
    void fund(const Key& k, std::uint64_t nonce = 0) { accounts->set(k.address, AccountView{nonce, rich()}); }

    /// Admits and expects success.
    Bytes32 admit(const Transaction& tx) {
        auto r = pool->add_transaction(tx);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : Bytes32{};
    }
};

}  // namespace tessaril_mempool::testing
