#pragma once
// A scratch directory for one test or benchmark: made fresh under the
// system's temporary directory, removed with everything in it when the
// object goes.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tessaril::testing {

class ScratchDir {
public:
    /// A new directory named `<prefix>-XXXXXX`; throws std::system_error
    /// when none can be made.
    explicit ScratchDir(std::string_view prefix = "tessaril") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        m_path = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);  // best effort: a leftover temp dir harms nothing
    }

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace tessaril::testing
