#pragma once
// The header's sixteen fields, in declaration order, each with its key: the
// one list the JSON and CBOR readers build their field tables from, so the
// two codecs cannot drift apart in which keys they take or in what order a
// missing one is reported.

#include <array>
#include <string_view>
#include <tuple>

#include "tessaril/types/block.hpp"

namespace tessaril_types::block::detail {

/// One header field: the member it fills and its key.
template <auto M>
struct HeaderField {
    static constexpr auto member = M;
    std::string_view name;
};

inline constexpr auto HEADER_FIELD_LIST = std::tuple{
    HeaderField<&Header::parent_hash>{"parent_hash"},
    HeaderField<&Header::ommers_hash>{"ommers_hash"},
    HeaderField<&Header::beneficiary>{"beneficiary"},
    HeaderField<&Header::state_root>{"state_root"},
    HeaderField<&Header::transactions_root>{"transactions_root"},
    HeaderField<&Header::receipts_root>{"receipts_root"},
    HeaderField<&Header::logs_bloom>{"logs_bloom"},
    HeaderField<&Header::difficulty>{"difficulty"},
    HeaderField<&Header::number>{"number"},
    HeaderField<&Header::gas_limit>{"gas_limit"},
    HeaderField<&Header::gas_used>{"gas_used"},
    HeaderField<&Header::timestamp>{"timestamp"},
    HeaderField<&Header::extra_data>{"extra_data"},
    HeaderField<&Header::mix_hash>{"mix_hash"},
    HeaderField<&Header::nonce>{"nonce"},
    HeaderField<&Header::base_fee_per_gas>{"base_fee_per_gas"},
};

/// A codec's field table: `make(field)` for each header field, in order.
template <class Make>
constexpr auto header_field_table(Make make) {
    return std::apply([&](auto... fields) { return std::array{make(fields)...}; }, HEADER_FIELD_LIST);
}

}  // namespace tessaril_types::block::detail
