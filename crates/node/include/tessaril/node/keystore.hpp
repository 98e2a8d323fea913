#pragma once
// The validator key: the node's secp256k1 key, kept as hex text in the file
// "validator.key" of the data directory. Its account address names the node
// as block beneficiary and validator; legacy-mode blocks are sealed with it.
//
// The file as written: the 32-byte secret as 64 lower-case hex digits, no
// prefix, no line end, mode 0600. The reader is lenient (see load_or_create).
// The key never appears in a log line or on the screen.
//
// Thread safety: ValidatorKey is an immutable value once made.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tessaril/error.hpp"
#include "tessaril/result.hpp"
#include "tessaril/secp256k1.hpp"

namespace tessaril_node::keystore {

/// Why the key file could not be loaded or created.
struct KeyError {
    enum class Kind : std::uint8_t {
        Io,       ///< "io error: {}" with the operating system's text, which is also its cause
        Invalid,  ///< "invalid key material: {}": "odd number of digits",
                  ///< "invalid character {} at position {}" or "signature error"
    };
    Kind kind = Kind::Io;
    std::string detail;  ///< the operating system's text, or the key material's reason

    [[nodiscard]] std::string message() const;
    /// The generic error: the message, with the I/O text as its one cause for Io.
    [[nodiscard]] tessaril::Error to_error() const;
    friend bool operator==(const KeyError&, const KeyError&) = default;
};

class ValidatorKey {
public:
    using Address = std::array<std::uint8_t, 20>;

    /// Loads the key at `path`, or creates it when the operating system
    /// reports no metadata for the path.
    /// Loading: the file as UTF-8 text of at most 4 KiB (a larger one fails
    /// with Io), trimmed of Unicode white space; every leading "0x" removed,
    /// then one more "0x" or "0X"; hex digits of either case; exactly 32
    /// bytes; a scalar in 1..n-1. A file readable by group or others is
    /// loaded with a warning. The file is never rewritten. A path that names
    /// a directory fails with Io.
    /// Creating: 32 bytes from the operating system's random source until the
    /// scalar is valid, the parent directories created, and the file written
    /// atomically with mode 0600; an existing file is never replaced.
    [[nodiscard]] static tessaril::Result<ValidatorKey, KeyError> load_or_create(const std::filesystem::path& path);

    /// The key of the text of a key file, by the loading rules above.
    [[nodiscard]] static tessaril::Result<ValidatorKey, KeyError> parse(std::string_view text);
    /// The key of a 32-byte big-endian secret; Invalid "signature error"
    /// outside 1..n-1.
    [[nodiscard]] static tessaril::Result<ValidatorKey, KeyError> from_secret(std::span<const std::uint8_t, 32> secret);

    ValidatorKey(const ValidatorKey&) = default;
    ValidatorKey& operator=(const ValidatorKey&) = default;
    ~ValidatorKey();

    /// The last 20 bytes of Keccak-256 of the 64-byte public key.
    [[nodiscard]] const Address& address() const noexcept { return m_address; }
    /// "0x" and the 40 digits in the EIP-55 mixed-case checksum form.
    [[nodiscard]] std::string address_text() const;
    [[nodiscard]] const tessaril::secp256k1::PublicKey& public_key() const noexcept { return m_public; }
    /// The secret scalar, for signing. Never print or log it.
    [[nodiscard]] std::span<const std::uint8_t, 32> secret() const noexcept { return m_secret; }

private:
    ValidatorKey() = default;
    std::array<std::uint8_t, 32> m_secret{};
    tessaril::secp256k1::PublicKey m_public{};
    Address m_address{};
};

}  // namespace tessaril_node::keystore
