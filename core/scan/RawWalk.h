// The raw walk: folders read from a loaded raw index instead of the live file system. The
// index lists and examines; only mount points and nested subvolumes below the scan root, which
// the index does not hold, are examined on the live file system.
// Threads: a context is read by every worker of its walk at once (its entered set is safe to
// write from all of them); the functions keep no state of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/rawindex/RawIndex.h"
#include "core/scan/DirectoryReader.h"
#include "core/scan/EnteredFolders.h"

namespace svl {

struct WalkJob;

// A raw index being walked, with the mount points below the scan root (their folders in the
// index are examined on the live file system instead).
struct RawWalkContext {
    std::unique_ptr<RawIndex> index;
    uint64_t device = 0;                        // the volume's device number
    std::unordered_set<std::string> mountPaths;  // full paths of mount points below the root
    std::unordered_set<std::string> mountNames;  // their last path components
    EnteredFolders entered;                      // folder ids entered, the root's included

    // Whether the folder `id` at `path` is read on the live file system (not held by the index).
    bool readLive(uint64_t id, const std::string& path) const {
        return index->isSubvolumeLink(id) || (!mountPaths.empty() && mountPaths.count(path) > 0);
    }
};

// Fills the context's mount-point sets with the mount points strictly below `rootPath`.
void collectMountPointsBelow(RawWalkContext& context, const std::string& rootPath);

// Lists the job's folder from its index into `listing`; false when the index cannot.
// `children` is scratch space kept between calls.
[[nodiscard]] bool listRawFolder(const WalkJob& job, FolderListing& listing, std::vector<RawChild>& children);

// Examines entry `e` of the job's folder from the index (a failed entry gets -EIO). A folder
// that is a mount point or nested subvolume is examined on the live file system, watched on
// the job's mount (a call given up throws CallGivenUp). `path` and `name` are scratch space.
void examineRawEntry(const WalkJob& job, const FolderListing& listing, const WalkEntry& e, EntryStat& st,
                     std::string& path, std::string& name);

}  // namespace svl
