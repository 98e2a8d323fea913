#pragma once
// libprotobuf (Debian's 3.21) on the same schema, in a translation unit of
// its own: its generated classes live in a namespace named like the package,
// `tessaril`, which this project's own names share. Only plain types cross.

#include <cstddef>
#include <memory>
#include <string>

namespace lp_side {

enum class Kind { SignedMessage, CommitCertificate, SyncResponse };

/// A message parsed once, to be serialised again and again.
class Parsed {
public:
    virtual ~Parsed() = default;
    /// Serialises into a fresh buffer, as the node's codec returns fresh bytes.
    [[nodiscard]] virtual std::string serialize() const = 0;
};

/// Parses `bytes` as a message of `kind`; null on a refusal.
[[nodiscard]] std::unique_ptr<Parsed> parse(Kind kind, const std::string& bytes);
/// Parses `bytes` into a fresh message and drops it; false on a refusal.
[[nodiscard]] bool parse_only(Kind kind, const std::string& bytes);

}  // namespace lp_side
