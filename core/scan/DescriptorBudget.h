// The process's open-file budget: how many more descriptors its soft RLIMIT_NOFILE lets it
// open now. A descriptor's number must lie below the limit, so those open above it (inherited
// from a launcher with a higher limit) take nothing from the budget. Threads: any.
#pragma once

namespace svl {

// The soft open-file limit; -1 when unlimited or unknown.
[[nodiscard]] long descriptorLimit();

// Descriptor numbers below the soft limit that are free now; -1 when unlimited or unknown.
// Reads /proc/self/fd, for which it needs one of them: 0 when not even that one is free.
[[nodiscard]] long freeDescriptors();

}  // namespace svl
