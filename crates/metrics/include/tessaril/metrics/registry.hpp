#pragma once
// The process-wide metrics registry as the BFT components reach it: one
// handle type, the process registry, and a copy labelled with the moniker.

#include "tessaril/metrics.hpp"

namespace qor_rarodadezuva_metrics {

using SharedRegistry = tessaril::metrics::SharedRegistry;
using tessaril::metrics::global_registry;
using tessaril::metrics::with_moniker;

}  // namespace qor_rarodadezuva_metrics
