#pragma once
// A BFT-mode chain in a data directory for the snapshot tests: a genesis of
// many accounts (balances, code, storage), four validators with consensus
// keys and a jailed staker, and blocks built and committed through the
// chain's BFT entry points with commit certificates that the validators
// really signed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tessaril/consensus_bft/app.hpp"
#include "tessaril/consensus_bft/bft_data.hpp"
#include "tessaril/consensus_bft/types.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/node/chain_parts.hpp"
#include "tessaril/testing/files.hpp"
#include "tessaril/types/constants.hpp"
#include "tessaril/types/testing/sign.hpp"

// gcc 12 reports std::string concatenations inlined here as overlapping
// copies (a known false positive of -Wrestrict at -O3).
#pragma GCC diagnostic ignored "-Wrestrict"

namespace tessaril_node::testing {

namespace fs = std::filesystem;
using tessaril_bft::ed::PrivateKey;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;

inline PrivateKey consensus_key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return PrivateKey::from_seed(seed);
}

inline AccountAddress address(std::uint32_t n, std::uint8_t tag) {
    AccountAddress a;
    a.bytes[0] = tag;
    for (int i = 0; i < 4; ++i) a.bytes[19 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return a;
}

inline std::string hex_of(tessaril::ByteView b) { return tessaril::hex::encode_prefixed(b); }

/// The secret of a funded account that sends transfers.
inline std::array<std::uint8_t, 32> sender_secret() {
    std::array<std::uint8_t, 32> s{};
    s[31] = 7;
    return s;
}
inline AccountAddress sender() {
    return tessaril_types::block::address_of(*tessaril_types::block::SigningKey::from_secret(sender_secret()));
}

/// The genesis text: `accounts` accounts (every tenth with code and two
/// storage slots), four validators staking 1M tokens with consensus keys
/// 1..4, and one jailed staker.
inline std::string bft_genesis_json(std::size_t accounts, std::uint64_t chain_id = 4242, bool with_sender = false) {
    std::string alloc;
    if (with_sender) alloc = "\"" + hex_of(sender().bytes) + "\":\"1000000000000000000000\"";
    for (std::size_t i = 0; i < accounts; ++i) {
        if (!alloc.empty()) alloc += ",";
        const auto a = address(static_cast<std::uint32_t>(i + 1), 0xA0);
        alloc += "\"" + hex_of(a.bytes) + "\":";
        if (i % 10 == 0) {
            // PUSH1 i, PUSH1 0, SSTORE, STOP: a contract whose code differs per account.
            const std::string code = "0x60" + tessaril::hex::encode(std::array<std::uint8_t, 1>{
                                                   static_cast<std::uint8_t>(i % 256)}) + "60005500";
            alloc += "{\"balance\":\"" + std::to_string(1000 + i) + "\",\"nonce\":" + std::to_string(i % 7) +
                     ",\"code\":\"" + code + "\",\"storage\":{\"0x1\":\"0x" + std::to_string(i + 1) +
                     "\",\"0xff\":\"0x2a\"}}";
        } else {
            alloc += "\"" + std::to_string(1'000'000 + i) + "\"";
        }
    }
    std::string stakes;
    for (std::uint8_t v = 1; v <= 5; ++v) {
        if (!stakes.empty()) stakes += ",";
        stakes += "\"" + hex_of(address(v, 0x5A).bytes) + "\":{\"staked\":\"1000000000000000000000000\",\"jailed\":" +
                  (v == 5 ? "true" : "false") + ",\"unbonding_amount\":\"0\",\"unbonding_at\":0";
        if (v <= 4) {
            stakes += ",\"consensus_pubkey\":[";
            const auto pk = consensus_key(v).public_key().as_bytes();
            for (std::size_t i = 0; i < 32; ++i) {
                if (i != 0) stakes += ",";
                stakes += std::to_string(pk[i]);
            }
            stakes += "]";
        }
        stakes += "}";
    }
    return "{\"chain_id\":" + std::to_string(chain_id) + ",\"timestamp\":1700000000,\"alloc\":{" + alloc +
           "},\"stakes\":{" + stakes + "},\"bft\":{\"activation_height\":0,\"validators\":[]}}";
}

/// A node's data directory holding a BFT chain; the database is open while
/// the chain is.
struct BftChain {
    fs::path data_dir;
    chain_parts::GenesisConfig genesis;
    std::optional<chain_parts::Storage> storage;
    std::optional<chain_parts::Chain> chain;

    /// `initialize` false: the data dir already holds the chain (a state-synced copy).
    BftChain(fs::path dir, const std::string& genesis_text, bool initialize = true) : data_dir(std::move(dir)) {
        genesis = *chain_parts::parse_genesis(genesis_text);
        tessaril_types::constants::set_runtime_chain_id(genesis.chain_id);
        tessaril_types::constants::set_genesis_timestamp(genesis.timestamp);
        open();
        if (initialize) {
            auto g = genesis.initialize(storage->state, storage->blocks);
            TESSARIL_CHECK(g.has_value());
        }
    }

    void open() {
        storage.emplace(*chain_parts::open_db(data_dir));
        chain.emplace(storage->state, storage->blocks, std::make_shared<tessaril_mempool::Mempool>(
                                                           tessaril_consensus::chain::account_source(storage->state)),
                      tessaril_consensus::validator::ValidatorSet{}, genesis.bft->staking);
    }
    void close() {
        chain.reset();
        storage.reset();
    }

    /// The set of `height`'s stored snapshot.
    tessaril_bft::validator_set::ValidatorSet set_at(std::uint64_t height) const {
        auto entries = *storage->state.get_validator_snapshot(height);
        TESSARIL_CHECK(entries.has_value());
        return **tessaril_bft::app::vset_from_snapshot(*entries);
    }

    /// A certificate for the block `hash` at `height`, signed by every member
    /// of the set of `height`.
    tessaril_bft::bft_data::CommitCertificate certificate(std::uint64_t height, const Bytes32& hash) const {
        using namespace tessaril_bft;
        bft_data::CommitCertificate c{Height(height), Round::some(0), ValueId{hash.bytes}, {}};
        const auto set = set_at(height);
        for (std::uint8_t n = 1; n <= 4; ++n) {
            const auto key = consensus_key(n);
            const Address who = Address::from_public_key(key.public_key());
            bool member = false;
            for (const auto& v : set.validators()) member = member || v.address == who;
            if (!member) continue;
            const Vote vote{VoteType::Precommit, Height(height), Round::some(0),
                            NilOrVal<ValueId>::val(ValueId{hash.bytes}), who, std::nullopt};
            c.commit_signatures.push_back({who, key.sign(vote.to_sign_bytes())});
        }
        return c;
    }

    /// Builds, certifies and commits `n` blocks on the head; with `transfer`
    /// each carries a transfer of the sender's.
    void commit_blocks(std::size_t n, bool transfer = false) {
        using namespace tessaril_bft;
        const AccountAddress staker = address(1, 0x5A);
        for (std::size_t i = 0; i < n; ++i) {
            const auto head = *chain->head_block();
            if (transfer) {
                tessaril_types::Transaction tx;
                tx.kind = tessaril_types::TxKind::Eip1559{100'000'000'000, 1'000'000'000};
                tx.chain_id = tessaril_types::constants::runtime_chain_id();
                auto account = *storage->state.get_account(sender());
                tx.nonce = account ? account->nonce : 0;
                tx.gas_limit = 21'000;
                tx.to = address(7, 0xB0);
                tx.value = tessaril::Uint256(1000);
                auto submitted = chain->submit_transaction(tessaril_types::testing::signed_by(tx, sender_secret()));
                TESSARIL_CHECK(submitted.has_value());
            }
            tessaril_types::block::BftData bft;
            if (head.header.number >= 1) {
                const auto parent_cert = certificate(head.header.number, head.header.hash());
                bft.last_commit = tessaril_types::ByteString(codec::proto::write_commit_certificate(parent_cert));
                bft.last_commit_signers = bft_data::signers_of(parent_cert, set_at(head.header.number));
            }
            auto block = chain->bft_build_block(staker, head.header.timestamp + 1, 0, bft);
            TESSARIL_CHECK(block.has_value());
            const auto cert = codec::proto::write_commit_certificate(
                certificate(block->header.number, block->header.hash()));
            auto committed = chain->bft_commit_block(*block, staker, cert);
            TESSARIL_CHECK(committed.has_value());
        }
    }
};

}  // namespace tessaril_node::testing
