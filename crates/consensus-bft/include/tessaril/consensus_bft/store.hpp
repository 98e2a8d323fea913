#pragma once
// The proposal store: every proposed value the application handed the engine
// ('u' records) and the parts of every proposal it made or accepted ('p'
// records), kept in the "bft" column family until their height is committed.
//
//   'u' ‖ height u64 ‖ round u32 (nil 0xFFFFFFFF) ‖ value id   45 bytes  ProposedValue (protobuf)
//   'p' ‖ height u64 ‖ value id                                41 bytes  ProposalParts (compact JSON)
//
// The chain's 'c' certificate records share the family; the store never
// touches them. No cache: every call is a direct database access, outside
// the chain's staged block writes.
//
// Thread safety: used by the application loop only; the database serialises
// single reads and writes with the chain's other users.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "tessaril/consensus_bft/codec/proto.hpp"
#include "tessaril/consensus_bft/report.hpp"
#include "tessaril/consensus_bft/streaming.hpp"
#include "tessaril/result.hpp"
#include "tessaril/storage/database.hpp"

namespace tessaril_bft::store {

using tessaril_storage::db::Database;
using tessaril_storage::db::StorageError;
using ProposedValue = codec::proto::ProposedValue;
using streaming::ProposalParts;
template <class T>
using Result = tessaril::Result<T, Report>;

inline constexpr std::string_view CF = "bft";
inline constexpr std::uint8_t UNDECIDED_PREFIX = 'u';
inline constexpr std::uint8_t PARTS_PREFIX = 'p';

[[nodiscard]] std::array<std::uint8_t, 45> undecided_key(Height height, Round round, const ValueId& id);
[[nodiscard]] std::array<std::uint8_t, 41> parts_key(Height height, const ValueId& id);

class ProposalStore {
public:
    struct Options {
        /// Default empty: `Database::delete_`. Tests put a failing delete here
        /// to see a prune fail after a commit.
        std::function<tessaril::Result<void, StorageError>(const Database&, tessaril::ByteView key)> delete_key{};
    };

    explicit ProposalStore(Database db) : m_db(std::move(db)) {}
    ProposalStore(Database db, Options options) : m_db(std::move(db)), m_options(std::move(options)) {}

    [[nodiscard]] Result<void> store_undecided(const ProposedValue& value) const;
    /// Every decodable value of (height, round), in key order.
    [[nodiscard]] Result<std::vector<ProposedValue>> undecided(Height height, Round round) const;
    /// The first value of the height with this id: lowest round first, nil last.
    [[nodiscard]] Result<std::optional<ProposedValue>> undecided_by_id(Height height, const ValueId& id) const;
    [[nodiscard]] Result<void> store_parts(Height height, const ValueId& id, const ProposalParts& parts) const;
    /// None when absent; a record that does not read back is an error.
    [[nodiscard]] Result<std::optional<ProposalParts>> parts(Height height, const ValueId& id) const;
    /// Deletes every 'u' record, then every 'p' record, of heights below
    /// `height`, one key at a time; the first failed delete ends it (what was
    /// deleted stays deleted).
    [[nodiscard]] Result<void> prune_below(Height height) const;

    /// The values that decode, in the given order; the others are skipped.
    [[nodiscard]] static std::vector<ProposedValue> decode_all(const std::vector<tessaril_storage::db::Entry>& entries);

    [[nodiscard]] const Database& database() const noexcept { return m_db; }

private:
    Database m_db;
    Options m_options;
};

}  // namespace tessaril_bft::store
