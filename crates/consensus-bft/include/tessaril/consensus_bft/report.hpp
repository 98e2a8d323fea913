#pragma once
// The error of the BFT application's functions: one text, optionally
// followed by ": " and the text of the underlying error.

#include <optional>
#include <string>
#include <utility>

namespace tessaril_bft {

struct Report {
    std::string text;
    std::optional<std::string> source;

    [[nodiscard]] static Report of(std::string text) { return Report{std::move(text), std::nullopt}; }
    [[nodiscard]] static Report with_source(std::string text, std::string source) {
        return Report{std::move(text), std::move(source)};
    }
    [[nodiscard]] std::string message() const { return source ? text + ": " + *source : text; }
    friend bool operator==(const Report&, const Report&) = default;
};

}  // namespace tessaril_bft
