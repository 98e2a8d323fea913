#pragma once
// The overlay's store over the storage layer's state database.

#include <memory>

#include "tessaril/evm/state_overlay.hpp"
#include "tessaril/storage/state.hpp"

namespace tessaril_evm {

/// Accounts through `StateDb::get_account` and `set_account`, slots through
/// `get_storage` and `set_storage`, code in the column `code` under its
/// 32-byte hash, a destroyed account as a delete of its `accounts` key. On a
/// staged handle every write is staged; reads see the staged writes first.
/// The store shares the handle (cheap copies) and is owned by one overlay.
[[nodiscard]] std::shared_ptr<StateStore> make_state_store(const tessaril_storage::state::StateDb& state);

}  // namespace tessaril_evm
