#pragma once
// The registry behind the committed sample exposition tests/data/metrics_sample.prom,
// which tools/oracles/metrics.mjs parses with an outside parser. It holds
// every metric kind, nested prefixes, two monikers sharing one family, and
// label values and help texts that need escaping.

#include "tessaril/metrics.hpp"

namespace tessaril::metrics::testing {

/// Builds the sample into `shared` and returns its metrics' final exposition.
std::string build_sample(const SharedRegistry& shared);

}  // namespace tessaril::metrics::testing
