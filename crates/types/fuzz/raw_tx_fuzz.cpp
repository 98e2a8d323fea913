// Arbitrary bytes as a wallet's raw transaction. An accepted transaction
// re-encodes to bytes that decode to the same transaction; when the input
// was already in the canonical form (an exact list of nine or twelve items,
// a legacy v of 35 or more, a y parity of 0 or 1) the re-encoding is the
// input itself. The hash is Keccak-256 of the re-encoding.
//
// Seed corpus (fuzz/corpus/raw_tx): legacy and EIP-1559 envelopes of tests/data/transactions.json.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tessaril/keccak.hpp"
#include "tessaril/rlp.hpp"
#include "tessaril/types/raw_decode.hpp"

namespace {

using namespace tessaril;

/// Whether `input` is the one envelope its transaction writes back: the
/// decoder's leniencies (trailing bytes, extra items, v of 27 or 28, a y
/// parity above 1) all rewrite the input.
bool canonical(ByteView input) {
    const bool typed = input[0] == 0x02;
    auto tree = rlp::decode_exact(typed ? input.subspan(1) : input);
    if (!tree || !tree->is_list) return false;
    auto count = rlp::count_items(tree->payload);
    if (!count || *count != (typed ? 12u : 9u)) return false;
    rlp::ListReader list(tree->payload);
    for (std::size_t i = 0; i < *count; ++i) {
        auto item = list.next();
        if (!item) return false;
        if (!typed && i == 6) {
            auto v = rlp::read_u64(*item);
            if (!v || *v < 35) return false;
        }
        if (typed && i == 9) {
            auto parity = rlp::read_u8(*item);
            if (!parity || *parity > 1) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    auto tx = tessaril_types::raw_decode::decode_raw_transaction(input);
    if (!tx) {
        (void)tx.error().message();
        return 0;
    }

    Bytes again;
    tx->encode_enveloped(again);
    if (again.size() != tx->enveloped_length()) __builtin_trap();
    auto back = tessaril_types::raw_decode::decode_raw_transaction(again);
    if (!back || !(*back == *tx)) __builtin_trap();
    Bytes third;
    back->encode_enveloped(third);
    if (third != again) __builtin_trap();
    if (tx->hash().bytes != keccak::keccak256(again)) __builtin_trap();
    if (canonical(input) && !std::equal(again.begin(), again.end(), input.begin(), input.end())) __builtin_trap();

    // The pool's next step on the same outside bytes.
    (void)tx->recover_signer();
    return 0;
}
