#pragma once
// The interpreter's view of the world state: a reader the caller implements.
//
// Each execution reads an account, a slot or a code at most once and keeps
// what it read for the rest of the transaction, so an adapter needs no cache
// of its own for a single execution.

#include <string>

#include "tessaril/evm_engine/types.hpp"
#include "tessaril/result.hpp"

namespace tessaril::evm {

/// A failed read of the state (I/O, decoding). Never used for an absent
/// record: an absent account is `std::nullopt`, an absent slot is zero.
struct DatabaseError {
    std::string detail;  ///< the storage layer's own text
    [[nodiscard]] std::string message() const { return detail; }
    friend bool operator==(const DatabaseError&, const DatabaseError&) = default;
};

/// The state reader. Called from the executing thread only; an
/// implementation need not be thread-safe.
class Database {
public:
    virtual ~Database() = default;

    /// The account at `address`, or nullopt when it does not exist (or is empty).
    [[nodiscard]] virtual Result<std::optional<AccountInfo>, DatabaseError> basic(const Address& address) = 0;
    /// The code with this hash; empty when none is stored.
    [[nodiscard]] virtual Result<Bytes, DatabaseError> code_by_hash(const Bytes32& code_hash) = 0;
    /// The value of a storage slot; zero when absent.
    [[nodiscard]] virtual Result<Uint256, DatabaseError> storage(const Address& address, const Uint256& slot) = 0;
    /// The hash of block `number`; asked only for the 256 blocks before the current one.
    [[nodiscard]] virtual Result<Bytes32, DatabaseError> block_hash(std::uint64_t number) = 0;
    /// Whether the account holds any nonzero storage slot. A creation at an
    /// address whose storage is not empty collides like one with a nonce or
    /// code. The default answers false, right for a state where only the
    /// interpreter creates contracts (their storage starts empty).
    [[nodiscard]] virtual Result<bool, DatabaseError> has_storage(const Address& address) {
        (void)address;
        return false;
    }
};

}  // namespace tessaril::evm
