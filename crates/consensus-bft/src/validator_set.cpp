/*
 * Renders validators and their sets as debug text and finds a member by address with a linear
 * scan.
 */
#include "tessaril/consensus_bft/validator_set.hpp"

namespace tessaril_bft::validator_set {

std::string debug_string(const Validator& v) {
    return ct::DebugStruct("Validator")
        .field("address", tessaril_bft::debug_string(v.address))
        .field("public_key", ed::debug_string(v.public_key))
        .field("voting_power", ct::debug_string(v.voting_power))
        .field("staker", ct::debug_bytes(v.staker.bytes.data(), v.staker.bytes.size()))
        .finish();
}

// The pointer refers into the list behind m_list, so it must not outlive that list; null means no
// member has the address.
const Validator* ValidatorSet::get_by_address(const Address& a) const noexcept {
    for (const auto& v : *m_list)
        if (v.address == a) return &v;
    return nullptr;
}

std::string debug_string(const ValidatorSet& s) {
    return ct::DebugStruct("ValidatorSet").field("validators", ct::debug_string(s.validators())).finish();
}

}  // namespace tessaril_bft::validator_set
