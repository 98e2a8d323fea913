#pragma once
// Small text helpers of the shell: UTF-8 checks, Unicode trimming and the
// lossy display of paths.

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaril_node::detail {

/// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view text) noexcept;

/// `text` without leading and trailing characters of the Unicode White_Space
/// property (ASCII blanks and line ends, U+0085, U+00A0, U+1680,
/// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). `text` must be
/// UTF-8.
[[nodiscard]] std::string_view trim_unicode(std::string_view text) noexcept;

/// The bytes of `text` with every ill-formed UTF-8 sequence replaced by
/// U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

/// A path as the user reads it: its bytes, ill-formed UTF-8 replaced.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

}  // namespace tessaril_node::detail
