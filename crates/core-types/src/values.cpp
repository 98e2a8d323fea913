/*
 * Maps enum values to fixed names; the returned views point at string literals, so they stay valid
 * for the whole program.
 */
#include "tessaril/core_types/values.hpp"

namespace qor_rarodadezuva_core_types {

std::string_view name(VoteType t) noexcept { return t == VoteType::Prevote ? "Prevote" : "Precommit"; }
std::string_view name(Validity v) noexcept { return v == Validity::Valid ? "Valid" : "Invalid"; }
std::string_view name(ValueOrigin o) noexcept { return o == ValueOrigin::Sync ? "Sync" : "Consensus"; }

}  // namespace qor_rarodadezuva_core_types
