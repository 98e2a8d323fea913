/*
 * Supplies the node's consensus signing key. Once the path is settled, the key is read from that
 * file or, if none exists, made from operating system randomness and saved there as hex. Buffers
 * holding the seed or its text are wiped after use.
 */
#include "tessaril/consensus_bft/node.hpp"

#include <string.h>

#include <algorithm>
#include <array>

#include "tessaril/fs/fs.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/runtime/random.hpp"
#include "tessaril/utf8.hpp"

namespace tessaril_bft::node {

using tessaril::Result;
using PrivateKey = qor_rarodadezuva_signing_ed25519::PrivateKey;
namespace tfs = tessaril::fs;

std::filesystem::path consensus_key_path(const BftConfig& bft, const std::filesystem::path& data_dir) {
    if (bft.key_file) return *bft.key_file;
    return data_dir / "consensus.key";
}

Result<PrivateKey, Report> parse_consensus_key(std::string_view text, const std::filesystem::path& path) {
    // Outer whitespace, such as a final newline, and a leading 0x come off first; 64 hex digits
    // must remain to give 32 bytes.
    std::string_view rest = tessaril::trim_unicode(text);
    while (rest.starts_with("0x")) rest.remove_prefix(2);
    auto decoded = tessaril::hex::decode(rest);
    if (!decoded) return Report::of(decoded.error().message());
    tessaril::Bytes& bytes = *decoded;
    if (bytes.size() != 32) {
        tfs::wipe(bytes);
        return Report::of("consensus key " + tfs::display_path(path) + " is not 32 bytes");
    }
    std::array<std::uint8_t, 32> seed{};
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    tfs::wipe(bytes);
    PrivateKey key = PrivateKey::from_seed(seed);
    ::explicit_bzero(seed.data(), seed.size());
    return key;
}

Result<PrivateKey, Report> load_or_create_consensus_key(const std::filesystem::path& path) {
    // Existence alone decides. A file that cannot be read or parsed is an error and is not
    // replaced, since a new key would change the node's identity.
    if (tfs::has_metadata(path)) {
        auto text = tfs::read_key_file(path, LOG_TARGET);
        if (!text) return Report::of(std::move(text).error().text);
        auto key = parse_consensus_key(*text, path);
        tfs::wipe(*text);
        return key;
    }

    std::array<std::uint8_t, 32> seed{};
    if (auto r = tessaril::runtime::os_random(seed); !r) return Report::of(r.error().message());
    PrivateKey key = PrivateKey::from_seed(seed);
    std::string text = tessaril::hex::encode(seed);
    ::explicit_bzero(seed.data(), seed.size());

    auto written = tfs::create_dir_all(path.parent_path());
    if (written) written = tfs::write_new_file_atomically(path, text);
    tfs::wipe(text);
    // The key is withheld unless it was saved; otherwise the node would sign with a key lost at
    // restart.
    if (!written) return Report::of(std::move(written).error().text);
    return key;
}

}  // namespace tessaril_bft::node
