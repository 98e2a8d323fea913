#pragma once
// Key material from the operating system's random source.

#include "fs.hpp"

namespace tessaril_node::detail {

/// Fills `out` from getrandom(2) (platform/fs).
using tessaril::fs::os_random;

}  // namespace tessaril_node::detail
