#pragma once
// The chain-shaped part of crash-test commit n, staged beside commit_ops(n):
// state writes, both roots computed on the stage and carried in block n's
// header, the block itself, its canonical entry and the head. After any crash
// the head must name a stored block whose roots recompute from the state.

#include <cstdint>

#include "tessaril/storage/blockstore.hpp"
#include "tessaril/storage/state.hpp"

namespace tessaril_storage::testing {

inline tessaril_types::AccountAddress chain_address(std::uint64_t i) {
    tessaril_types::AccountAddress a;
    a.bytes.fill(static_cast<std::uint8_t>(i));  // 0..6 share the addresses of commit_ops' storage rows
    return a;
}

// Slots far from commit_ops' (which are the commit number), so neither overwrites the other.
inline tessaril::Uint256 chain_slot(std::uint64_t i) {
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = 0xc0;
    bytes[31] = static_cast<std::uint8_t>(i);
    return tessaril::Uint256::from_be_bytes32(bytes.data());
}

inline tessaril::Result<void, db::StorageError> stage_chain_commit(const db::Database& stage, std::uint64_t n) {
    const state::StateDb state(stage);
    const blockstore::BlockStore blocks(stage);
    tessaril_types::Account account = tessaril_types::Account::empty();
    account.nonce = n;
    account.balance = n * 1000;
    TESSARIL_TRY(state.set_account(chain_address(n % 5), account));
    TESSARIL_TRY(state.set_storage(chain_address(n % 5), chain_slot(n % 3), n));
    TESSARIL_TRY(state.set_storage(chain_address(n % 5), chain_slot((n + 1) % 3), 0));
    tessaril_types::StakeInfo stake;
    stake.staked = n;
    stake.missed_blocks = n % 2;
    TESSARIL_TRY(state.set_stake(chain_address(n % 4), stake));

    blockstore::Block block;
    block.header.number = n;
    if (n > 0)
        if (const auto parent = TESSARIL_TRY(blocks.canonical_hash(n - 1))) block.header.parent_hash = *parent;
    block.header.state_root = TESSARIL_TRY(state.compute_state_root());
    block.header.mix_hash = TESSARIL_TRY(state.compute_staking_root());
    tessaril_types::transaction::Transaction tx;
    tx.nonce = n;
    tx.signature = {1, 1, false};
    block.transactions.push_back(tx);
    const tessaril_types::Bytes32 hash = block.header.hash();
    TESSARIL_TRY(blocks.put_block(block));
    TESSARIL_TRY(stage.put(blockstore::CANONICAL_CF, blockstore::number_key(n), hash.bytes));
    return blocks.set_head(n, hash);
}

}  // namespace tessaril_storage::testing
