#pragma once
// The validators of one height in canonical order (power descending, then
// address ascending), shared by reference and never changed once built.
// The order is part of consensus: proposer selection indexes into it.
// Sets are built only by app::ordered_vset, which keeps the invariants: the
// list is not empty and its total power fits in 64 bits (cached here).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessaril/consensus_bft/types.hpp"
#include "tessaril/types/value.hpp"

namespace tessaril_bft::validator_set {

struct Validator {
    Address address;
    ed::PublicKey public_key;
    std::uint64_t voting_power = 0;
    tessaril_types::AccountAddress staker;  ///< the chain account that staked for this key
    friend bool operator==(const Validator&, const Validator&) = default;
};
[[nodiscard]] std::string debug_string(const Validator& v);

class ValidatorSet {
public:
    [[nodiscard]] const std::vector<Validator>& validators() const noexcept { return *m_list; }
    [[nodiscard]] std::size_t count() const noexcept { return m_list->size(); }
    [[nodiscard]] std::uint64_t total_voting_power() const noexcept { return m_total; }
    [[nodiscard]] const Validator* get_by_index(std::size_t i) const noexcept {
        return i < m_list->size() ? &(*m_list)[i] : nullptr;
    }
    /// The first validator with that address in list order, or null.
    [[nodiscard]] const Validator* get_by_address(const Address& a) const noexcept;
    /// True when both share one list.
    [[nodiscard]] bool shares_list_with(const ValidatorSet& o) const noexcept { return m_list == o.m_list; }

    friend bool operator==(const ValidatorSet& a, const ValidatorSet& b) {
        return a.m_list == b.m_list || *a.m_list == *b.m_list;
    }

private:
    friend class Builder;
    ValidatorSet(std::shared_ptr<const std::vector<Validator>> list, std::uint64_t total)
        : m_list(std::move(list)), m_total(total) {}
    std::shared_ptr<const std::vector<Validator>> m_list;
    std::uint64_t m_total = 0;
};
[[nodiscard]] std::string debug_string(const ValidatorSet& s);

/// Makes sets from lists already checked by app::ordered_vset.
class Builder {
public:
    [[nodiscard]] static ValidatorSet make(std::vector<Validator> ordered, std::uint64_t total) {
        return ValidatorSet(std::make_shared<const std::vector<Validator>>(std::move(ordered)), total);
    }
};

}  // namespace tessaril_bft::validator_set
