/*
 * Counts the free descriptor numbers as the soft limit minus the open ones listed in /proc/self/fd
 * below it.
 */
#include "core/scan/DescriptorBudget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace svl {

long descriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > LONG_MAX / 2)
        return -1;
    return long(limit.rlim_cur);
}

long freeDescriptors() {
    const long limit = descriptorLimit();
    if (limit < 0)
        return -1;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return errno == EMFILE ? 0 : -1;
    const int own = dirfd(dir);
    long used = 0;
    while (const dirent* d = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(d->d_name, &end, 10);
        // Skips "." and ".." and the listing's own descriptor, which closes next; with limit 1024
        // and descriptors 0, 1 and 2 open, this returns 1021.
        if (end != d->d_name && *end == '\0' && fd != own && fd < limit)
            ++used;
    }
    closedir(dir);
    return limit > used ? limit - used : 0;
}

}  // namespace svl
