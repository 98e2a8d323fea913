/*
 * Loads or creates the node's Ed25519 consensus key and derives an address from its public half.
 * Loading parses the file's text as a hex seed and wipes that text whether or not parsing
 * succeeded. Creating draws a seed from the operating system and returns the key only once the
 * seed's hex form is on disk, so a key that could not be stored is never used.
 */
#include "tessaril/node/bft.hpp"

#include <string.h>

#include <algorithm>

#include "fs.hpp"
#include "random.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/keccak.hpp"
#include "text.hpp"

namespace tessaril_node::bft {

using tessaril::Result;
using tessaril::ed25519::PrivateKey;

std::filesystem::path consensus_key_path(const BftConfig& bft, const std::filesystem::path& data_dir) {
    if (bft.key_file) return *bft.key_file;
    return data_dir / "consensus.key";
}

Result<PrivateKey, ConsensusKeyError> parse_consensus_key(std::string_view text, const std::filesystem::path& path) {
    // Each leading 0x goes, so 0x0xab reads like ab. What remains has to decode to exactly 32
    // bytes, which is 64 hex digits.
    std::string_view rest = detail::trim_unicode(text);
    while (rest.starts_with("0x")) rest.remove_prefix(2);
    auto decoded = tessaril::hex::decode(rest);
    if (!decoded) return ConsensusKeyError{decoded.error().message()};
    tessaril::Bytes& bytes = *decoded;
    if (bytes.size() != tessaril::ed25519::SEED_SIZE) {
        detail::wipe(bytes);
        return ConsensusKeyError{"consensus key " + detail::display_path(path) + " is not 32 bytes"};
    }
    std::array<std::uint8_t, 32> seed{};
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    detail::wipe(bytes);
    PrivateKey key = PrivateKey::from_seed(seed);
    ::explicit_bzero(seed.data(), seed.size());
    return key;
}

Result<PrivateKey, ConsensusKeyError> load_or_create_consensus_key(const std::filesystem::path& path) {
    // A file that is already there is only read. If it does not parse, the caller gets the error
    // and no fresh key takes its place.
    if (detail::has_metadata(path)) {
        auto text = detail::read_key_file(path);
        if (!text) return ConsensusKeyError{std::move(text).error().text};
        auto key = parse_consensus_key(*text, path);
        detail::wipe(*text);
        return key;
    }

    std::array<std::uint8_t, 32> seed{};
    if (auto r = detail::os_random(seed); !r) return ConsensusKeyError{std::move(r).error().text};
    PrivateKey key = PrivateKey::from_seed(seed);
    std::string text = tessaril::hex::encode(seed);
    ::explicit_bzero(seed.data(), seed.size());

    auto written = detail::create_dir_all(path.parent_path());
    if (written) written = detail::write_new_file_atomically(path, text);
    detail::wipe(text);
    if (!written) return ConsensusKeyError{std::move(written).error().text};
    return key;
}

std::array<std::uint8_t, 20> consensus_address(const tessaril::ed25519::PublicKey& key) {
    const auto hash = tessaril::keccak::keccak256(key.bytes());
    std::array<std::uint8_t, 20> out{};
    // Keeps the first 20 of the hash's 32 bytes, unlike an Ethereum address, which keeps the last
    // 20.
    std::copy_n(hash.begin(), out.size(), out.begin());
    return out;
}

std::string address_text(const std::array<std::uint8_t, 20>& address) {
    std::string s = tessaril::hex::encode(address);
    for (char& c : s)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace tessaril_node::bft
