/*
 * Renders an error's chain as text: report writes the outermost message and then its causes,
 * passing each cause through append_indented so that its further lines stay under its first.
 */
#include "tessaril/error.hpp"

#include <fmt/format.h>

namespace tessaril {

namespace {

// Appends `text`, indenting every line after the first by `indent` blanks.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) return;
        out += '\n';
        start = nl + 1;
        if (start < text.size()) out.append(indent, ' ');
    }
}

}  // namespace

std::string Error::report() const {
    std::string out = m_chain.front();
    const auto list = causes();
    if (list.empty()) return out;
    out += "\n\nCaused by:";
    if (list.size() == 1) {
        out += "\n    ";
        append_indented(out, list.front(), 4);
        return out;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string number = fmt::format("\n{:>5}: ", i);
        out += number;
        // The number string opens with a newline that fills no column, hence the minus one: for
        // cause 0 it has 8 characters, so further lines are indented by 7.
        append_indented(out, list[i], number.size() - 1);
    }
    return out;
}

}  // namespace tessaril
