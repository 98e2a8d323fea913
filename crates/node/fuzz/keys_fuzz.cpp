// Arbitrary text as either key file: the validator key (secp256k1) and the
// consensus key (Ed25519). An accepted key written back as plain hex digits
// reads as the same key.
//
// Seed corpus (fuzz/corpus/keys): secrets of the node tests' key fixture, bare, prefixed and short.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessaril/consensus_bft/node.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/node/keystore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tessaril_node::keystore::ValidatorKey;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto key = ValidatorKey::parse(text); key) {
        const std::string written = tessaril::hex::encode(key->secret());
        auto back = ValidatorKey::parse(written);
        if (!back || back->address() != key->address()) __builtin_trap();
    } else {
        (void)key.error().message();
    }

    if (auto key = tessaril_bft::node::parse_consensus_key(text, "consensus.key"); key) {
        const std::string written = tessaril::hex::encode(key->seed());
        auto back = tessaril_bft::node::parse_consensus_key(written, "consensus.key");
        if (!back || back->seed() != key->seed() || !(back->public_key() == key->public_key())) __builtin_trap();
    } else {
        (void)key.error().message();
    }
    return 0;
}
