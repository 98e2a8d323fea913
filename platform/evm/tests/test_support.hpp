/*
 * Tests fill this database with put, then edit the public maps directly for storage slots and
 * block hashes, and pass it to the interpreter as its Database. Code is reached in two steps: put
 * stores only its hash in the account, and code_by_hash later finds the bytes under that hash.
 * Lookups that find nothing give an empty or zero value, not an error.
 */
#pragma once
// A map-backed state reader for the interpreter's tests.

#include <map>
#include <optional>
#include <string_view>

#include "tessaril/evm_engine/evm.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/keccak.hpp"

namespace tessaril::evm::testing {

inline Bytes from_hex(std::string_view text) {
    auto r = hex::decode(hex::strip_prefix(text));
    TESSARIL_CHECK(r.has_value());
    return std::move(*r);
}

inline Address address_of(std::uint8_t last) {
    Address a{};
    a[19] = last;
    return a;
}

// Only storage can be made to fail, through fail_storage; the other readers have no error path.
class TestDatabase final : public Database {
public:
    struct Entry {
        AccountInfo info;
        std::map<Uint256, Uint256> storage;
    };
    std::map<Address, Entry> accounts;
    std::map<std::uint64_t, Bytes32> hashes;
    bool fail_storage = false;

    // Replaces the whole entry, so slots written to accounts[a].storage before a second put are
    // lost; fill storage after the put.
    void put(const Address& a, const Uint256& balance, Bytes code = {}, std::uint64_t nonce = 0) {
        Entry e;
        e.info.balance = balance;
        e.info.nonce = nonce;
        e.info.code_hash = keccak::keccak256(code);
        m_code[e.info.code_hash] = code;
        accounts[a] = std::move(e);
    }

    Result<std::optional<AccountInfo>, DatabaseError> basic(const Address& a) override {
        const auto it = accounts.find(a);
        if (it == accounts.end()) return std::optional<AccountInfo>{};
        return std::optional<AccountInfo>(it->second.info);
    }
    Result<Bytes, DatabaseError> code_by_hash(const Bytes32& h) override {
        const auto it = m_code.find(h);
        return it == m_code.end() ? Bytes{} : it->second;
    }
    Result<Uint256, DatabaseError> storage(const Address& a, const Uint256& slot) override {
        if (fail_storage) return DatabaseError{"disk on fire"};
        const auto it = accounts.find(a);
        if (it == accounts.end()) return Uint256{};
        const auto s = it->second.storage.find(slot);
        return s == it->second.storage.end() ? Uint256{} : s->second;
    }
    Result<Bytes32, DatabaseError> block_hash(std::uint64_t number) override {
        const auto it = hashes.find(number);
        return it == hashes.end() ? Bytes32{} : it->second;
    }

private:
    std::map<Bytes32, Bytes> m_code;
};

}  // namespace tessaril::evm::testing
