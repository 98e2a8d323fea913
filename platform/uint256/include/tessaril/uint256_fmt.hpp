#pragma once
// fmt (and so spdlog) printing of Uint256 in decimal, with the usual string
// options: fmt::format("{:>80}", balance). Kept apart from uint256.hpp so
// that only code that already links fmt includes fmt.

#include <fmt/format.h>

#include <string_view>

#include "tessaril/uint256.hpp"

template <>
struct fmt::formatter<tessaril::Uint256> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const tessaril::Uint256& value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(value.to_decimal(), ctx);
    }
};
