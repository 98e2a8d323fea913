// The configuration reader. toml++ is compiled here and nowhere else; it
// parses the document, and the conversion of each key, with its messages,
// is ours.
#define TOML_EXCEPTIONS 0
// These switches must stand before the include, because the header reads them there. With
// exceptions off, toml::parse returns a result that has to be tested, as parse_config does, and
// the formatters are left out since nothing here writes TOML.
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <array>
#include <cstdio>

#include "tessaril/node/config.hpp"

namespace tessaril_node::config {

using tessaril::Result;
using bft::BftConfig;

namespace {

// The UTF-8 byte order mark, which parse_config drops from the start of the text.
constexpr std::string_view BOM = "\xef\xbb\xbf";

// Rust-like debug form of a string: quotes, backslash escapes for quotes,
// backslashes and controls.
std::string debug_string(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        // The unsigned value matters: where char is signed, bytes from 0x80 up would be negative
        // and pass the control test below. As it is, UTF-8 sequences are copied through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// What a value is, as the "invalid type" messages name it.
std::string unexpected(const toml::node& node) {
    if (const auto* s = node.as_string()) return "string " + debug_string(s->get());
    if (const auto* i = node.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
    if (const auto* f = node.as_floating_point()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", f->get());
        return std::string("floating point `") + buf + "`";
    }
    if (const auto* b = node.as_boolean()) return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
    if (node.is_array()) return "sequence";
    if (node.is_table()) return "map";
    // What is left are TOML's date, time and date-time values, which share one name.
    return "datetime";
}

// The TOML type name of a value.
std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::array: return "array";
        case toml::node_type::table: return "table";
        default: return "datetime";
    }
}

// Turns parsed TOML nodes into config fields. node_config walks the root table, node_field and
// bft_field pick the conversion by key name, and each conversion returns either the value or a
// ConfigError that points at the offending node. The first error ends the whole conversion. The
// class only views the text, so the text must outlive it, and it must be the same text the parser
// saw or the quoted source lines would not match.
class Converter {
public:
    explicit Converter(std::string_view text) : m_text(text) {}

    // Lines and columns count from 1, so a region without a position, marked by 0, is reported at
    // 1. The width is set only when the region ends on its starting line: columns 5 to 8 give 3. A
    // value spanning several lines keeps the default width.
    [[nodiscard]] ConfigError error_at(const toml::source_region& region, std::string reason) const {
        ConfigError e;
        e.line = region.begin.line == 0 ? 1 : region.begin.line;
        e.column = region.begin.column == 0 ? 1 : region.begin.column;
        if (region.end.line == region.begin.line && region.end.column > region.begin.column)
            e.width = region.end.column - region.begin.column;
        e.source_line = line_text(e.line);
        e.reason = std::move(reason);
        return e;
    }
    [[nodiscard]] ConfigError error(const toml::node& node, std::string reason) const {
        return error_at(node.source(), std::move(reason));
    }
    [[nodiscard]] ConfigError invalid_type(const toml::node& node, std::string_view expected) const {
        return error(node, "invalid type: " + unexpected(node) + ", expected " + std::string(expected));
    }

    // The expected text goes only into the message, which lets path and socket_addr reuse this
    // check while naming what they wanted.
    Result<std::string, ConfigError> string(const toml::node& node, std::string_view expected = "a string") const {
        if (const auto* s = node.as_string()) return s->get();
        return invalid_type(node, expected);
    }
    Result<std::filesystem::path, ConfigError> path(const toml::node& node) const {
        auto s = string(node, "path string");
        if (!s) return std::move(s).error();
        return std::filesystem::path(std::move(*s));
    }
    Result<bool, ConfigError> boolean(const toml::node& node) const {
        if (const auto* b = node.as_boolean()) return b->get();
        return invalid_type(node, "a boolean");
    }
    Result<std::uint64_t, ConfigError> u64(const toml::node& node) const {
        const auto* i = node.as_integer();
        if (i == nullptr) return invalid_type(node, "u64");
        // TOML integers are signed 64-bit, so a negative one has the right type but the wrong
        // value and gets a different message: -1 gives "invalid value: integer `-1`, expected
        // u64". Past this test the cast cannot change the value.
        if (i->get() < 0) return error(node, "invalid value: integer `" + std::to_string(i->get()) + "`, expected u64");
        return static_cast<std::uint64_t>(i->get());
    }
    Result<std::vector<std::string>, ConfigError> strings(const toml::node& node) const {
        const auto* array = node.as_array();
        if (array == nullptr) return invalid_type(node, "a sequence");
        std::vector<std::string> out;
        out.reserve(array->size());
        for (const toml::node& element : *array) {
            // An element of the wrong type is reported at its own position, not at that of the
            // array.
            auto s = string(element);
            if (!s) return std::move(s).error();
            out.push_back(std::move(*s));
        }
        return out;
    }

    Result<SocketAddr, ConfigError> socket_addr(const toml::node& node) const {
        auto s = string(node, "socket address");
        if (!s) return std::move(s).error();
        auto addr = SocketAddr::parse(*s);
        // The parser's own reason is kept, and the position of the string is added to it.
        if (!addr) return error(node, std::move(addr).error());
        return *addr;
    }

    // "pos" or "bft", or the one-key table form { bft = {} } / { bft = [] }.
    Result<ConsensusMode, ConfigError> consensus(const toml::node& node) const {
        // Shared by both forms. The names are matched exactly, so "BFT" is an unknown variant.
        const auto variant = [&](const toml::node& at, std::string_view name) -> Result<ConsensusMode, ConfigError> {
            if (name == "pos") return ConsensusMode::Pos;
            if (name == "bft") return ConsensusMode::Bft;
            return error(at, "unknown variant `" + std::string(name) + "`, expected `pos` or `bft`");
        };
        if (const auto* s = node.as_string()) return variant(node, s->get());
        const auto* table = node.as_table();
        if (table == nullptr) return error(node, "wanted string or table");
        if (table->empty()) return error(node, "wanted exactly 1 element, found 0 elements");
        if (table->size() > 1) return error(node, "wanted exactly 1 element, more than 1 element");
        const auto first = table->begin();  // its proxy pair lives inside the iterator
        const toml::key& key = first->first;
        const toml::node& value = first->second;
        // The name is checked before the value, so { foo = 1 } complains about foo and not about
        // the 1.
        auto mode = variant(node, key.str());
        // variant reported the position of the whole table; only its reason is kept, and the error
        // is moved to the key.
        if (!mode) return error_at(key.source(), std::move(mode).error().reason);
        // The value carries no data, so it must be an empty table or array. { bft = 1 } fails with
        // "expected table, found integer".
        if (const auto* t = value.as_table()) {
            if (!t->empty()) return error(value, "expected empty table");
        } else if (const auto* a = value.as_array()) {
            if (!a->empty()) return error(value, "expected empty array");
        } else {
            return error(value, "expected table, found " + std::string(type_name(value)));
        }
        return mode;
    }

    // Accepts a table or an array and sends both through bft_field, so a value is checked the same
    // way in either form. Fields that are not given keep the defaults of BftConfig.
    Result<BftConfig, ConfigError> bft(const toml::node& node) const {
        BftConfig out;
        if (const auto* table = node.as_table()) {
            // toml++ keeps a table's keys sorted, so with two bad values the error names the key
            // that sorts first, not the one written first.
            for (const auto& [key, value] : *table) {
                if (auto r = bft_field(out, key.str(), value); !r) return std::move(r).error();
            }
            return out;
        }
        if (const auto* array = node.as_array()) {
            // The positional form: the keys' values in declaration order,
            // missing trailing ones at their defaults.
            static constexpr std::array<std::string_view, 7> ORDER = {
                "listen_addr", "persistent_peers", "max_idle_secs", "moniker",
                "key_file",    "validator",        "finalize_wait_ms"};
            // Too many elements are refused outright, which also keeps ORDER[i] in range below.
            // Three elements set listen_addr, persistent_peers and max_idle_secs, and eight are an
            // error.
            if (array->size() > ORDER.size())
                return error(node, "invalid length " + std::to_string(array->size()) +
                                       ", expected struct BftConfig with 7 elements");
            for (std::size_t i = 0; i < array->size(); ++i) {
                // The names in ORDER must match those bft_field tests for, since it ignores an
                // unknown name and the value would be dropped without a message.
                if (auto r = bft_field(out, ORDER[i], *array->get(i)); !r) return std::move(r).error();
            }
            return out;
        }
        return invalid_type(node, "struct BftConfig");
    }

    // Starts from a default NodeConfig and overwrites only the keys present, so an empty document
    // gives the defaults.
    Result<NodeConfig, ConfigError> node_config(const toml::table& root) const {
        NodeConfig out;
        for (const auto& [key, value] : root) {
            if (auto r = node_field(out, key.str(), value); !r) return std::move(r).error();
        }
        return out;
    }

private:
    // Stores a converted value, or passes the error on and leaves the field untouched. The
    // overload below serves optional fields: there T cannot be both the optional and its content,
    // so only that one matches.
    template <class T>
    static Result<void, ConfigError> assign(T& field, Result<T, ConfigError>&& r) {
        if (!r) return std::move(r).error();
        field = std::move(*r);
        return {};
    }
    template <class T>
    static Result<void, ConfigError> assign(std::optional<T>& field, Result<T, ConfigError>&& r) {
        if (!r) return std::move(r).error();
        field = std::move(*r);
        return {};
    }

    // A new key needs a line here and, to be usable in the positional form, a place in ORDER too.
    Result<void, ConfigError> bft_field(BftConfig& out, std::string_view key, const toml::node& value) const {
        if (key == "listen_addr") return assign(out.listen_addr, string(value));
        if (key == "persistent_peers") return assign(out.persistent_peers, strings(value));
        if (key == "max_idle_secs") return assign(out.max_idle_secs, u64(value));
        if (key == "moniker") return assign(out.moniker, string(value));
        if (key == "key_file") return assign(out.key_file, path(value));
        if (key == "validator") return assign(out.validator, boolean(value));
        if (key == "finalize_wait_ms") return assign(out.finalize_wait_ms, u64(value));
        return {};  // not ours: ignored without a message
    }

    Result<void, ConfigError> node_field(NodeConfig& out, std::string_view key, const toml::node& value) const {
        if (key == "data_dir") return assign(out.data_dir, path(value));
        if (key == "rpc_addr") {
            if (auto r = assign(out.rpc_addr, socket_addr(value)); !r) return r;
            // Keeps the address as written beside the parsed one. as_string cannot be null here,
            // because socket_addr has already succeeded and it accepts only strings.
            out.rpc_addr_text = value.as_string()->get();
            return {};
        }
        if (key == "p2p_addr") return assign(out.p2p_addr, string(value));
        if (key == "bootnodes") return assign(out.bootnodes, strings(value));
        if (key == "validator") return assign(out.validator, boolean(value));
        if (key == "genesis") return assign(out.genesis, path(value));
        if (key == "consensus") return assign(out.consensus, consensus(value));
        if (key == "bft") return assign(out.bft, bft(value));
        if (key == "snapshot_interval") return assign(out.snapshot_interval, u64(value));
        if (key == "snapshot_dir") return assign(out.snapshot_dir, path(value));
        if (key == "snapshot_keep") return assign(out.snapshot_keep, u64(value));
        return {};
    }

    [[nodiscard]] std::string line_text(std::size_t line) const {
        std::string_view rest = m_text;
        for (std::size_t i = 1; i < line; ++i) {
            const std::size_t nl = rest.find('\n');
            if (nl == std::string_view::npos) return {};
            rest.remove_prefix(nl + 1);
        }
        std::string_view l = rest.substr(0, rest.find('\n'));
        // Drops the carriage return of a CRLF ending, which would otherwise end up inside the
        // message.
        if (l.ends_with('\r')) l.remove_suffix(1);
        return std::string(l);
    }

    std::string_view m_text;
};

}  // namespace

std::string ConfigError::message() const {
    const std::string number = std::to_string(line);
    const std::string gutter(number.size() + 1, ' ');
    std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
    out += gutter + "|\n";
    out += number + " | " + source_line + "\n";
    // Padding by the full column, not column - 1, makes up for the space after the bar in the line
    // above, so column 1 puts the caret under the first character. A width of 0 still draws one
    // caret.
    out += gutter + "|" + std::string(column, ' ') + std::string(width == 0 ? 1 : width, '^') + "\n";
    out += reason;
    return out;
}

Result<NodeConfig, ConfigError> parse_config(std::string_view text) {
    // Removed before both the converter and the parser get the text, so the columns reported and
    // the line quoted refer to the same characters.
    if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
    const Converter converter(text);
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) {
        const toml::parse_error& e = parsed.error();
        // Syntax errors take the same route as conversion errors, so both reach the user in one
        // layout.
        return converter.error_at(e.source(), std::string(e.description()));
    }
    return converter.node_config(parsed.table());
}

}  // namespace tessaril_node::config
