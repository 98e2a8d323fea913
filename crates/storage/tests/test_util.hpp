/*
 * Converts between text and byte vectors by copying, so tests can give rows as string literals and
 * compare stored values as strings.
 */
#pragma once
// Small helpers shared by the storage tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace tessaril_storage::testing {

using TempDir = tessaril::testing::ScratchDir;

// The result owns its bytes, so `text` need not outlive it.
inline tessaril::Bytes b(std::string_view text) {
    const tessaril::ByteView v = tessaril::as_bytes(text);
    return tessaril::Bytes(v.begin(), v.end());
}

inline std::string s(const tessaril::Bytes& bytes) { return std::string(tessaril::as_chars(bytes)); }

}  // namespace tessaril_storage::testing
