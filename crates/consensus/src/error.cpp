/*
 * Builds consensus errors and renders them as text. One tagged value serves all the kinds: a
 * factory sets `kind` and puts its details in shared slots, strings in `header` and `other`,
 * numbers in `a` and `b`, and message() and debug() switch on `kind` to read the same slots back.
 * Since the meaning of a slot depends on the kind, a factory and its case in both switches have to
 * change together.
 */
#include "tessaril/consensus/error.hpp"

#include <fmt/format.h>

namespace tessaril_consensus {

ConsensusError ConsensusError::parent_mismatch(std::string header, std::string head) {
    ConsensusError e;
    e.kind = Kind::ParentMismatch;
    e.header = std::move(header);
    e.other = std::move(head);
    return e;
}

// Both arguments are plain integers, so swapping them still compiles and shows only in the text.
// bad_number(5, 7) reads "non-sequential block number: expected 5, got 7".
ConsensusError ConsensusError::bad_number(std::uint64_t expected, std::uint64_t got) {
    ConsensusError e;
    e.kind = Kind::BadNumber;
    e.a = expected;
    e.b = got;
    return e;
}

ConsensusError ConsensusError::state_root_mismatch(std::string header, std::string computed) {
    ConsensusError e;
    e.kind = Kind::StateRootMismatch;
    e.header = std::move(header);
    e.other = std::move(computed);
    return e;
}

// The amount used comes first and the limit second, the order in which both renderings read `a`
// and `b`.
ConsensusError ConsensusError::gas_limit_exceeded(std::uint64_t used, std::uint64_t limit) {
    ConsensusError e;
    e.kind = Kind::GasLimitExceeded;
    e.a = used;
    e.b = limit;
    return e;
}

ConsensusError ConsensusError::gas_used_mismatch(std::uint64_t header, std::uint64_t computed) {
    ConsensusError e;
    e.kind = Kind::GasUsedMismatch;
    e.a = header;
    e.b = computed;
    return e;
}

// Fills three slots: `field` says which header field is wrong, `header` holds the value found
// there and `other` the value expected.
ConsensusError ConsensusError::invalid_header(std::string_view field, std::string header, std::string expected) {
    ConsensusError e;
    e.kind = Kind::InvalidHeader;
    e.field = field;
    e.header = std::move(header);
    e.other = std::move(expected);
    return e;
}

std::string ConsensusError::message() const {
    switch (kind) {
        case Kind::Storage: return "storage error: " + text;
        case Kind::Evm: return "evm error: " + text;
        case Kind::UnknownParent: return "unknown parent: " + text;
        case Kind::ParentMismatch:
            return fmt::format("parent hash mismatch: header says {}, chain head is {}", header, other);
        case Kind::BadNumber: return fmt::format("non-sequential block number: expected {}, got {}", a, b);
        case Kind::StateRootMismatch: return fmt::format("state root mismatch: header {}, computed {}", header, other);
        case Kind::InvalidProposer: return "invalid proposer: " + text;
        case Kind::InvalidSeal: return "invalid seal: " + text;
        case Kind::GasLimitExceeded: return fmt::format("gas used {} exceeds block gas limit {}", a, b);
        case Kind::GasUsedMismatch: return fmt::format("gas used mismatch: header {}, computed {}", a, b);
        case Kind::InvalidHeader: return fmt::format("invalid header {}: header {}, expected {}", field, header, other);
        case Kind::GenesisExists: return "genesis already initialized";
        case Kind::NotInitialized: return "chain not initialized (no genesis)";
    }
    // Reached only when `kind` holds a value outside the cases above; it keeps every path
    // returning a string.
    return "unknown consensus error";
}

namespace {
// Wraps the string in double quotes and puts a backslash before each inner quote or backslash, so
// a"b becomes "a\"b". Other bytes are copied unchanged.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}
}  // namespace

std::string ConsensusError::debug() const {
    switch (kind) {
        case Kind::Storage: return "Storage(" + quoted(text) + ")";
        case Kind::Evm: return "Evm(" + quoted(text) + ")";
        case Kind::UnknownParent: return "UnknownParent(" + quoted(text) + ")";
        case Kind::ParentMismatch:
            // Doubled braces are how fmt writes a literal brace. With header h1 and head h2 the
            // result is ParentMismatch { header: "h1", head: "h2" }.
            return fmt::format("ParentMismatch {{ header: {}, head: {} }}", quoted(header), quoted(other));
        case Kind::BadNumber: return fmt::format("BadNumber {{ expected: {}, got: {} }}", a, b);
        case Kind::StateRootMismatch:
            return fmt::format("StateRootMismatch {{ header: {}, computed: {} }}", quoted(header), quoted(other));
        case Kind::InvalidProposer: return "InvalidProposer(" + quoted(text) + ")";
        case Kind::InvalidSeal: return "InvalidSeal(" + quoted(text) + ")";
        case Kind::GasLimitExceeded: return fmt::format("GasLimitExceeded {{ used: {}, limit: {} }}", a, b);
        case Kind::GasUsedMismatch: return fmt::format("GasUsedMismatch {{ header: {}, computed: {} }}", a, b);
        case Kind::InvalidHeader:
            return fmt::format("InvalidHeader {{ field: {}, header: {}, expected: {} }}", quoted(field), quoted(header),
                               quoted(other));
        case Kind::GenesisExists: return "GenesisExists";
        case Kind::NotInitialized: return "NotInitialized";
    }
    return "Unknown";
}

// Converts to the general tessaril::Error first and attaches the text there; this object is const
// and keeps its own slots.
tessaril::Error ConsensusError::context(std::string text_) const {
    return tessaril::Error::from(*this).context(std::move(text_));
}

}  // namespace tessaril_consensus
