// The examination of a large folder's entries by extra threads (statParallel), lent by the
// worker reading the folder. The walk lends at most Shared::kMaxStatThreads at once.
// Threads: called on a worker's thread; the extra threads write only their own entries' slots
// and share the calling worker's watch (a call of theirs given up is the worker's).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/scan/DirectoryReader.h"
#include "core/scan/MountWatch.h"
#include "core/scan/ScanDriver.h"

namespace svl {

class Shared;

// Examines entries [begin, end) of `listing` (dirfd-relative) with extra threads: at most
// min(maxThreads, 256 - threads already lent in this walk). Returns 1 when it did (entries a
// cancel cut short stay at kNotExamined), 0 when it could not get at least 2 threads (the
// caller examines them itself). A thread that cannot be started leaves its share to the
// calling thread.
// `tally`, when set, gets each examined entry added to its folders (a folder) or files
// (anything else, failures included) as the threads go.
// Every examination is watched on `mount`; one left stuck keeps what it uses. Throws
// CallGivenUp when a call of any of them was given up (the worker's folder is then not read).
int statParallel(Shared& shared, int dirfd, const FolderListing& listing, EntryStat* out, int maxThreads,
                 size_t begin = 0, size_t end = SIZE_MAX, ScanProgress* tally = nullptr,
                 MountKey mount = kUnknownMount);

}  // namespace svl
