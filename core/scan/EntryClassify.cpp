/*
 * Turns one examined entry into its node flags, size, allocated bytes and mtime, decides whether
 * the walk enters it, excludes it or records a bind source, and adds it to the folder's counts.
 */
#include "core/scan/EntryClassify.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "core/analysis/FilterMatch.h"
#include "core/scan/Boundaries.h"
#include "core/scan/EnteredFolders.h"
#include "core/tree/Saturating.h"
#include "core/tree/ScanTree.h"

namespace svl {

void classifyEntry(const EntryRules& rules, const char* name, const EntryStat& st, WalkEntry& e,
                   FolderCounts& counts, std::vector<std::string>& bindSources) {
    // A failed examination counts as one file and one error, flagged Unreadable; no figures are
    // set.
    if (st.result != 0) {
        e.flags = NodeFlag::Unreadable;
        ++counts.errors;
        ++counts.files;
        return;
    }
    const bool isDir = S_ISDIR(st.mode);
    const bool isLink = S_ISLNK(st.mode);
    // The filter runs first, so a filtered entry adds nothing to any count; a folder is matched
    // with size 0.
    if (rules.exclude) {
        FilterEntry fe;
        fe.name = std::string_view(name);
        fe.folderPath = *rules.folderPath;
        fe.isFolder = isDir;
        fe.size = isDir ? 0 : st.size;
        fe.allocated = st.blocks * 512;
        fe.modified = st.mtime;
        if (filterMatchesEntry(fe, *rules.exclude)) {
            e.excluded = 1;
            return;
        }
    }
    if (isDir && rules.entered && !rules.entered->enter(e.id)) {
        // A damaged volume lists this folder a second time (inside itself, say): entering it
        // again could go on for ever, so the entry is left out and counted as an error.
        e.excluded = 1;
        counts.dropped = true;
        ++counts.errors;
        return;
    }
    e.allocated = st.blocks * 512;
    e.modified = st.mtime;
    uint16_t base;
    // With no write bit at all, non-links get ReadOnly: mode 0555 folder gives Folder|ReadOnly,
    // 0644 file gives 0.
    if (st.mode & 0222)
        base = isDir ? NodeFlag::Folder : isLink ? NodeFlag::Symlink : 0;
    else
        base = isLink ? NodeFlag::Symlink : isDir ? (NodeFlag::Folder | NodeFlag::ReadOnly) : NodeFlag::ReadOnly;
    e.flags = base;
    if (isDir) {
        e.size = 0;
        ++counts.folders;
        // A folder's own blocks are counted here whether or not it is entered.
        counts.allocated = saturatingAdd(counts.allocated, e.allocated);
        const Boundaries* b = rules.boundaries;
        if (b && rules.oneFileSystem && b->onOtherFileSystem(st.dev, rules.walkDevice)) {
            e.flags |= NodeFlag::OtherDevice;
        } else if (const BoundaryNode* node = rules.folder ? rules.folder->child(name) : nullptr;
                   node && node->bindSource()) {
            // A bind mount is not entered; bindIndex is the source's position, 0 for the folder's
            // first one.
            e.flags |= NodeFlag::BindMount | NodeFlag::OtherDevice;
            e.bindIndex = int32_t(bindSources.size());
            bindSources.push_back(*node->bindSource());
        } else {
            e.descend = st.mountRoot ? 2 : 1;
        }
        return;
    }
    e.size = st.size;
    ++counts.files;
    if (S_ISREG(st.mode) && st.nlink > 1) {
        // linkRole 2 always marks a further name, 1 never does, 0 asks the registry.
        if (e.linkRole == 2 || (e.linkRole == 0 && rules.links && rules.links->seenHardLink(st.dev, st.ino)))
            e.flags |= NodeFlag::ExtraHardLink;
    }
    // Further hard-link names add no allocated bytes, so shared blocks count once.
    if (!(e.flags & NodeFlag::ExtraHardLink))
        counts.allocated = saturatingAdd(counts.allocated, e.allocated);
}

}  // namespace svl
