// The overlay's store over the storage layer's state database.

#include "tessaril/evm/statedb_store.hpp"

namespace tessaril_evm {

namespace {

// get_code and put_code must agree on this name; changing it would leave code already written
// under the old one unfound.
constexpr std::string_view CODE_CF = "code";

class StateDbStore final : public StateStore {
public:
    explicit StateDbStore(tessaril_storage::state::StateDb state) : m_state(std::move(state)) {}

    tessaril::Result<std::optional<Account>, StorageError> get_account(const AccountAddress& address) const override {
        return m_state.get_account(address);
    }
    tessaril::Result<Uint256, StorageError> get_storage(const AccountAddress& address,
                                                        const Uint256& slot) const override {
        return m_state.get_storage(address, slot);
    }
    // Contract code is read through the raw database, keyed by the 32 hash bytes, while accounts
    // and slots go through the state database's own methods.
    tessaril::Result<std::optional<tessaril::Bytes>, StorageError> get_code(const Bytes32& code_hash) const override {
        return m_state.database().get(CODE_CF, code_hash.bytes);
    }
    tessaril::Result<void, StorageError> set_account(const AccountAddress& address, const Account& account) override {
        return m_state.set_account(address, account);
    }
    // Removes just the row under the raw address bytes. Storage rows and code are not touched
    // here, so slots written for the account stay behind.
    tessaril::Result<void, StorageError> delete_account(const AccountAddress& address) override {
        return m_state.database().delete_(tessaril_storage::state::ACCOUNTS_CF, address.bytes);
    }
    tessaril::Result<void, StorageError> set_storage(const AccountAddress& address, const Uint256& slot,
                                                     const Uint256& word) override {
        return m_state.set_storage(address, slot, word);
    }
    // The hash is taken as given and not checked against the code, so the caller must pass a
    // matching pair.
    tessaril::Result<void, StorageError> put_code(const Bytes32& code_hash, tessaril::ByteView code) override {
        return m_state.database().put(CODE_CF, code_hash.bytes, code);
    }

private:
    tessaril_storage::state::StateDb m_state;
};

}  // namespace

// The store gets a StateDb object of its own, not a reference to the caller's.
std::shared_ptr<StateStore> make_state_store(const tessaril_storage::state::StateDb& state) {
    return std::make_shared<StateDbStore>(state);
}

}  // namespace tessaril_evm
