// The classification of one examined entry of a folder: its node flags and figures, whether
// the walk enters it, and what it adds to its folder's counts. Pure: it reads only its
// arguments (no file system); the one table it may write is the raw walk's entered folders,
// and the hard links it meets are asked of the walk's link registry.
// Threads: any; a call touches only its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan/DirectoryReader.h"

namespace svl {

class Boundaries;
class BoundaryNode;
class EnteredFolders;
class Filter;

// The walk's record of regular files with several names: the first name met is the primary.
class LinkRegistry {
public:
    virtual ~LinkRegistry() = default;
    // True when (device, inode) was already met (this name is a further one). Any thread.
    virtual bool seenHardLink(uint64_t device, uint64_t inode) = 0;
};

// What one folder's entries added up to so far.
struct FolderCounts {
    uint64_t files = 0;    // files, links, failed entries
    uint64_t folders = 0;
    uint64_t allocated = 0;  // bytes, further hard-link names left out
    uint64_t errors = 0;
    bool dropped = false;  // an entry was marked excluded other than by the scan filter
};

// What every entry of one folder is classified by.
struct EntryRules {
    // The folder as the walk names it; required with `exclude`.
    const std::string* folderPath = nullptr;
    uint64_t walkDevice = 0;           // device of the walk's root (the one-file-system test)
    const Filter* exclude = nullptr;   // the scan filter, or null
    bool oneFileSystem = false;
    const Boundaries* boundaries = nullptr;  // null: no boundaries at all
    const BoundaryNode* folder = nullptr;    // the folder's node of the boundaries; null: none below it
    EnteredFolders* entered = nullptr;       // raw walks: folder ids entered so far; null otherwise
    LinkRegistry* links = nullptr;           // null: no hard-link detection
};

// Classifies entry `e` named `name` (NUL-terminated) from its examination `st` (result not 0:
// the entry failed):
// sets its flags, size, allocated, modified, descend (2 for a mount's root to enter), excluded
// and bindIndex (a bind source appended to `bindSources`), and counts it in `counts`.
void classifyEntry(const EntryRules& rules, const char* name, const EntryStat& st, WalkEntry& e,
                   FolderCounts& counts, std::vector<std::string>& bindSources);

}  // namespace svl
