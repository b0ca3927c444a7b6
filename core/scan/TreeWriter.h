// The tree writer: puts one read folder into the tree. Its kept entries become the folder's
// children in one block of records and one block of names, and every entry to enter becomes
// a new job, which inherits the folder's tuning unless it is the root of another mount.
// Threads: any worker; it claims its blocks with atomic additions and writes only them, its
// folder's record, and (under the walk's bind mutex) the tree's side tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/scan/DirectoryReader.h"
#include "core/scan/EntryClassify.h"
#include "core/scan/WalkQueue.h"
#include "core/tree/ScanTree.h"

namespace svl {

class Shared;
struct WalkJob;

// A mount's root among a folder's entries, entered by the walk.
struct EnteredMount {
    uint32_t nameOffset;
    ScanTree::MountIdentity identity;
    bool known;  // the kernel confirmed it as a mount's root
};

// Writes the entries of `listing` (the excluded ones already left out) as the children of the
// job's node, moves their bind sources into the tree, appends a job for every entry to enter
// to `newJobs` (opened relative to `below` when set), and adds the folder's errors and, without new jobs, its weight to the walk's
// figures. Throws std::bad_alloc when the tree is full, before writing any record.
void writeFolder(Shared& walk, const WalkJob& job, const FolderListing& listing, const FolderCounts& counts,
                 std::vector<std::string>& bindSources, const std::vector<EnteredMount>& mounts,
                 const std::shared_ptr<FolderAnchor>& below, std::vector<WalkJob>& newJobs);

}  // namespace svl
