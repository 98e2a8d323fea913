#pragma once
// The JSON form of proposal parts and of a whole ProposalParts record, as
// the proposal store keeps them: compact, keys in declaration order, the
// proposer as 40 upper-case hex digits, bytes as arrays of decimal numbers.
// The reader also takes keys in any order, hex digits of either case and
// records written as arrays of their fields.

#include <string>
#include <string_view>

#include "tessaril/consensus_bft/streaming.hpp"
#include "tessaril/json/read.hpp"
#include "tessaril/json/writer.hpp"

namespace tessaril_bft {

void write_json(tessaril::json::Writer& w, const ProposalPart& p);
[[nodiscard]] tessaril::json::Status read_json(tessaril::json::Reader& r, ProposalPart& out);

}  // namespace tessaril_bft

namespace tessaril_bft::streaming {

void write_json(tessaril::json::Writer& w, const ProposalParts& p);
[[nodiscard]] std::string to_json(const ProposalParts& p);
[[nodiscard]] tessaril::json::Status read_json(tessaril::json::Reader& r, ProposalParts& out);
/// One whole text; only whitespace may follow.
[[nodiscard]] tessaril::json::Result<ProposalParts> parts_from_json(std::string_view text);

}  // namespace tessaril_bft::streaming
