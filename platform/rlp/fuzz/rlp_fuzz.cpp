// Arbitrary bytes through the RLP reader. Whatever decode_exact accepts is
// canonical, so writing its tree again must give back exactly the input, and
// every typed reader must answer each item with a value or an error.
//
// Seed corpus (fuzz/corpus): trees of tests/data/rlp.json, a nested list and a long string.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tessaril/rlp.hpp"

namespace {

using namespace tessaril;

void rewrite(const rlp::Item& item, Bytes& out) {
    (void)rlp::read_u8(item);  // only exercised: any answer is fine
    (void)rlp::read_u64(item);
    (void)rlp::read_u128(item);
    (void)rlp::read_uint_be(item, 32);
    (void)rlp::read_fixed<32>(item);
    (void)rlp::read_address_or_empty(item);
    (void)rlp::read_bool(item);
    if (!item.is_list) {
        rlp::append_bytes(out, item.payload);
        return;
    }
    auto count = rlp::count_items(item.payload);
    if (!count) __builtin_trap();  // read_tree checked every item already
    std::size_t seen = 0;
    const auto mark = rlp::begin_list(out);
    rlp::ListReader list(item.payload);
    while (!list.empty()) {
        auto child = list.next();
        if (!child) __builtin_trap();
        rewrite(*child, out);
        ++seen;
    }
    if (seen != *count) __builtin_trap();
    rlp::end_list(out, mark);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);

    // The cursor readers take one item off the front and leave the cursor
    // unchanged on a refusal.
    ByteView cursor = input;
    if (auto header = rlp::read_header(cursor); !header && cursor.size() != input.size()) __builtin_trap();
    cursor = input;
    if (auto item = rlp::read_item(cursor); item) {
        if (item->encoding.size() + cursor.size() != input.size()) __builtin_trap();
    } else if (cursor.size() != input.size()) {
        __builtin_trap();
    }
    (void)rlp::count_items(input);

    auto tree = rlp::decode_exact(input);
    if (!tree) return 0;
    Bytes again;
    rewrite(*tree, again);
    if (again.size() != input.size() || !std::equal(again.begin(), again.end(), input.begin())) __builtin_trap();
    return 0;
}
