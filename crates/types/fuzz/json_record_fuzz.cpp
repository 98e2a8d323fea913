// Arbitrary text as the JSON form of each chain record that arrives from
// outside (gossiped blocks, stored records read back, genesis and snapshot
// files). An accepted record writes back compactly, in declaration order,
// and that text reads again as the same record and writes the same text.
//
// Seed corpus (fuzz/corpus/json_record): blocks of tests/data/cbor_blocks.json, an account,
// a receipt, a stake.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessaril/types/bft.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/receipt.hpp"
#include "tessaril/types/staking.hpp"
#include "tessaril/types/transaction.hpp"

namespace {

namespace json = tessaril::json;

template <class T>
bool read_whole(std::string_view text, T& out) {
    json::Reader r(text);
    if (auto s = read_value(r, out); !s) {
        (void)s.error().to_string();
        return false;
    }
    return static_cast<bool>(r.finish());
}

template <class T>
std::string written(const T& value) {
    std::string out;
    json::Writer w(out);
    write_value(w, value);
    return out;
}

template <class T>
void round_trip(std::string_view text) {
    T value{};
    if (!read_whole(text, value)) return;
    const std::string first = written(value);
    T back{};
    if (!read_whole(first, back) || !(back == value)) __builtin_trap();
    if (written(back) != first) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaril_types;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<block::Block>(text);
    round_trip<block::Header>(text);
    round_trip<Transaction>(text);
    round_trip<block::BftData>(text);
    round_trip<receipt::Receipt>(text);
    round_trip<receipt::Account>(text);
    round_trip<staking::StakeInfo>(text);
    round_trip<staking::StakingParams>(text);
    round_trip<staking::ValidatorSnapshotEntry>(text);
    return 0;
}
