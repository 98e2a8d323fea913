/*
 * Supplies the fixtures of the chain tests. Key derives a seal key and an address from a small
 * number, transfer uses a Key to sign a ready transaction, and stake_json writes a stake record
 * for a genesis text. Node then initializes a database from a genesis and opens a chain over it,
 * with the validator set read back from the stored stakes.
 */
#pragma once
// Two chains from one genesis, keys that sign transactions and seals, and the
// block builders of the chain tests.

#include <memory>
#include <string>

#include "support.hpp"
#include "tessaril/consensus/chain.hpp"
#include "tessaril/consensus/genesis.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/types/constants.hpp"
#include "tessaril/types/testing/sign.hpp"

namespace tessaril_consensus::testing {

using chain::Chain;
using tessaril_types::Transaction;
using tessaril_types::block::Block;
using tessaril_types::block::SigningKey;

/// A secp256k1 key with a small secret, its seal key and its address.
struct Key {
    std::array<std::uint8_t, 32> secret{};
    AccountAddress address;

    /// The secret is the big-endian number `n`.
    explicit Key(std::uint32_t n) {
        // The low byte goes last, so n = 258 sets secret[31] to 2 and secret[30] to 1. This must
        // happen before seal() reads the secret for the address.
        for (int i = 0; i < 4; ++i) secret[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
        address = tessaril_types::block::address_of(seal());
    }
    // The result is dereferenced unchecked, so n must give a valid secret; 0 is not one in
    // secp256k1.
    [[nodiscard]] SigningKey seal() const { return *SigningKey::from_secret(secret); }
};

inline Transaction signed_tx(Transaction tx, const Key& key) {
    return tessaril_types::testing::signed_by(std::move(tx), key.secret);
}

inline Transaction transfer(const Key& from, std::uint64_t nonce, std::optional<AccountAddress> to, Uint256 value,
                            std::uint64_t gas = 21'000, tessaril::Bytes input = {}) {
    Transaction tx;
    tx.kind = tessaril_types::TxKind::Eip1559{100'000'000'000, 1'000'000'000};
    tx.chain_id = tessaril_types::constants::runtime_chain_id();
    tx.nonce = nonce;
    tx.gas_limit = gas;
    tx.to = to;
    tx.value = value;
    tx.input = tessaril_types::ByteString(std::move(input));
    return signed_tx(tx, from);
}

inline std::string stake_json(const Uint256& staked, std::optional<std::uint8_t> key) {
    std::string k;
    if (key) {
        // The given number becomes the first byte of the key and the other 31 are zero, which
        // keeps keys distinct and easy to read.
        k = ",\"consensus_pubkey\":[" + std::to_string(*key);
        for (int i = 1; i < 32; ++i) k += ",0";
        k += "]";
    }
    return "{\"staked\":\"" + staked.to_decimal() + "\",\"jailed\":false,\"unbonding_amount\":\"0\",\"unbonding_at\":0" +
           k + "}";
}

/// One database, pool and chain.
struct Node {
    // The database must stay the first member: the pool's initializer uses db.state, and members
    // are destroyed in reverse order.
    TestDb db;
    std::shared_ptr<tessaril_mempool::Mempool> pool =
        std::make_shared<tessaril_mempool::Mempool>(chain::account_source(db.state));
    std::unique_ptr<Chain> chain;

    Node(const genesis::GenesisConfig& g, chain::Chain::Options options = {}) {
        auto block = g.initialize(db.state, db.blocks);
        TESSARIL_CHECK(block.has_value());
        chain = std::make_unique<Chain>(db.state, db.blocks, pool, validator::ValidatorSet{},
                                        g.bft ? g.bft->staking : tessaril_types::StakingParams{}, std::move(options));
        // The chain starts with an empty validator set, so the genesis stakes take effect when
        // this computed set is installed.
        auto set = chain::compute_validator_set(db.state);
        TESSARIL_CHECK(set.has_value());
        chain->set_validators(std::move(*set));
    }
};

}  // namespace tessaril_consensus::testing
