#pragma once
// How many worker threads a Runtime starts when its options leave the count
// at 0.

#include <cstddef>

namespace tessaril::runtime {

/// One per CPU this process may run on (its affinity mask: a process started
/// under taskset, or in a container limited to some CPUs, counts only those),
/// else one per CPU of the machine; at least 1.
[[nodiscard]] std::size_t default_worker_threads();

}  // namespace tessaril::runtime
