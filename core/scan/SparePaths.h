// Path buffers of finished walk jobs, kept by the walk thread that finished them for the jobs
// it makes next. A job's path is made by one worker and ends with another: freed there, a
// buffer past the C library's per-thread cache goes back through its maker's arena lock, which
// every worker then queues on.
// Threads: each thread has its own spares.
#pragma once

#include <cstddef>
#include <string>

namespace svl::sparepaths {

// Keeps `path`'s buffer (emptied) for this thread's next jobs, or frees it when enough are kept.
void keep(std::string&& path);
// An empty string with room for `length` bytes, a kept buffer where one is large enough.
[[nodiscard]] std::string take(size_t length);
// Frees this thread's kept buffers (a thread that walks only now and then).
void release();

}  // namespace svl::sparepaths
