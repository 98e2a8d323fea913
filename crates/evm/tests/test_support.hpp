/*
 * These helpers build the inputs of an executor test: keys, signed transactions, blocks, and a
 * World holding a memory store with an overlay on top. A test usually places accounts in the
 * store, signs a transaction, puts it in a block and executes that against the overlay. The fixed
 * header values and small keys make runs repeatable.
 */
#pragma once
// Signed transactions, blocks and a map-backed state for the executor's tests.

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "tessaril/check.hpp"
#include "tessaril/evm/executor.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/types/constants.hpp"
#include "tessaril/types/emission.hpp"
#include "tessaril/types/testing/sign.hpp"

namespace tessaril_evm::testing {

using tessaril::Bytes;
using u128 = unsigned __int128;

// The type is 128 bits wide so that products such as 21'000 * GWEI are computed in u128, as the
// fee fields expect.
inline constexpr u128 GWEI = 1'000'000'000;

// Accepts text with or without a 0x prefix. Malformed hex trips the check, so it is meant for
// literals and fixtures.
inline Bytes from_hex(std::string_view text) {
    auto r = tessaril::hex::decode(tessaril::hex::strip_prefix(text));
    TESSARIL_CHECK(r.has_value());
    return std::move(*r);
}

inline AccountAddress address_of(std::uint8_t last) {
    AccountAddress a{};
    // The leading 0xaa keeps test addresses apart from the low-numbered ones used by precompiles.
    a.bytes[0] = 0xaa;
    a.bytes[19] = last;
    return a;
}

/// A secp256k1 key with a small secret, and its address.
struct Key {
    std::array<std::uint8_t, 32> secret{};
    AccountAddress address;

    // n must not be 0, since zero is not a valid secp256k1 secret and the check would fail. The
    // secret is big-endian, so n = 7 gives the scalar 7.
    explicit Key(std::uint8_t n) {
        secret[31] = n;
        auto pk = tessaril::secp256k1::public_key_from_secret(secret);
        TESSARIL_CHECK(pk.has_value());
        address = AccountAddress{tessaril::secp256k1::address_of(*pk)};
    }
};

// Signing must be the last step: changing a field of the result afterwards would leave a signature
// that no longer matches it. The argument is a copy, so the caller's transaction stays unsigned.
inline Transaction signed_tx(Transaction tx, const Key& key) {
    return tessaril_types::testing::signed_by(std::move(tx), key.secret);
}

/// An unsigned legacy transaction on the runtime chain.
inline Transaction legacy(std::uint64_t nonce, std::optional<AccountAddress> to, const Uint256& value = {},
                          std::uint64_t gas_limit = 21'000, u128 gas_price = GWEI, Bytes input = {}) {
    Transaction tx;
    tx.kind = tessaril_types::TxKind::Legacy{gas_price};
    tx.chain_id = tessaril_types::constants::runtime_chain_id();
    tx.nonce = nonce;
    tx.gas_limit = gas_limit;
    tx.to = to;
    tx.value = value;
    tx.input = tessaril_types::ByteString(std::move(input));
    return tx;
}

inline Transaction eip1559(std::uint64_t nonce, std::optional<AccountAddress> to, u128 max_fee, u128 priority_fee,
                           const Uint256& value = {}, std::uint64_t gas_limit = 21'000, Bytes input = {}) {
    // Reuses legacy for the shared fields with a placeholder price of 0, then replaces the kind,
    // which is where the fees live.
    Transaction tx = legacy(nonce, to, value, gas_limit, 0, std::move(input));
    tx.kind = tessaril_types::TxKind::Eip1559{max_fee, priority_fee};
    return tx;
}

inline Block block_at(std::uint64_t number, std::vector<Transaction> txs = {}, u128 base_fee = GWEI,
                      std::uint64_t gas_limit = 30'000'000) {
    Block b;
    b.header.number = number;
    b.header.gas_limit = gas_limit;
    // Must stay equal to SAME_TIME, or tests passing that as the parent timestamp would see time
    // elapse and emission could enter their balances.
    b.header.timestamp = 1'000;
    b.header.base_fee_per_gas = base_fee;
    b.header.beneficiary = address_of(0xbe);
    b.header.parent_hash.bytes[0] = 0x77;
    b.transactions = std::move(txs);
    return b;
}

/// The parent timestamp that gives `block_at` no emission.
inline constexpr std::uint64_t SAME_TIME = 1'000;

// The product is formed in 256 bits because 64 bits would overflow from 19 ether up.
inline Uint256 ether(std::uint64_t n) { return Uint256(n) * Uint256(1'000'000'000'000'000'000ULL); }

/// A store, an overlay over it, and helpers to place accounts.
struct World {
    // Shared with the overlay, so records placed here are visible through it and persisted changes
    // show up here. It must be declared before the overlay, which is initialised from it.
    std::shared_ptr<MemoryStateStore> store = std::make_shared<MemoryStateStore>();
    StateOverlay overlay{store};

    // Replaces the whole record, so funding a deployed contract this way would lose its code hash;
    // edit a copy of the stored record instead.
    void fund(const AccountAddress& a, const Uint256& balance, std::uint64_t nonce = 0) {
        Account acc = Account::empty();
        acc.balance = balance;
        acc.nonce = nonce;
        store->accounts[a] = acc;
    }
    void deploy(const AccountAddress& a, const Bytes& code) {
        Account acc = Account::empty();
        acc.code_hash = Bytes32{tessaril::keccak::keccak256(code)};
        acc.nonce = 1;
        store->accounts[a] = acc;
        // The code goes in under the same hash the account names, which is how the overlay finds
        // it. The contract starts with nonce 1 and no balance.
        store->code[acc.code_hash] = code;
    }
    /// The account after persisting the overlay, or none.
    std::optional<Account> stored(const AccountAddress& a) const {
        const auto it = store->accounts.find(a);
        if (it == store->accounts.end()) return std::nullopt;
        return it->second;
    }
    // Reads through the overlay, so it includes committed changes that are not yet persisted,
    // unlike stored, which looks only at the store.
    Uint256 balance(const AccountAddress& a) {
        auto acc = overlay.load_account(a);
        TESSARIL_CHECK(acc.has_value());
        return acc->balance;
    }
};

}  // namespace tessaril_evm::testing
