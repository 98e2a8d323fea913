#pragma once
// Small helpers shared by the storage tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "tessaril/bytes.hpp"

namespace tessaril_storage::testing {

/// A fresh directory under the system's temporary directory, removed with
/// everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaril-storage-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = made;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline tessaril::Bytes b(std::string_view text) {
    const tessaril::ByteView v = tessaril::as_bytes(text);
    return tessaril::Bytes(v.begin(), v.end());
}

inline std::string s(const tessaril::Bytes& bytes) { return std::string(tessaril::as_chars(bytes)); }

}  // namespace tessaril_storage::testing
