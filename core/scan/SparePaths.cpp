#include "core/scan/SparePaths.h"

#include <utility>
#include <vector>

namespace svl::sparepaths {

namespace {

// Enough for the jobs of a few folders; a worker takes about as many as it keeps.
constexpr size_t kKept = 64;
// How many of the most recently kept buffers are looked at for one with room enough.
constexpr size_t kLooked = 4;

thread_local std::vector<std::string> t_kept;

}  // namespace

void keep(std::string&& path) {
    if (path.capacity() <= std::string().capacity())
        return;  // no buffer of its own
    if (t_kept.size() >= kKept)
        return;  // freed by the caller with the job
    if (t_kept.capacity() == 0)
        t_kept.reserve(kKept);
    path.clear();
    t_kept.push_back(std::move(path));
}

std::string take(size_t length) {
    const size_t n = t_kept.size();
    for (size_t i = n; i > 0 && i + kLooked > n; --i) {
        if (t_kept[i - 1].capacity() < length)
            continue;
        std::string found = std::move(t_kept[i - 1]);
        if (i != n)
            t_kept[i - 1] = std::move(t_kept.back());
        t_kept.pop_back();
        return found;
    }
    std::string made;
    made.reserve(length);
    return made;
}

void release() { std::vector<std::string>().swap(t_kept); }

}  // namespace svl::sparepaths
