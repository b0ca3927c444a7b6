/*
 * Lists and examines folders from a loaded raw index, and sends the few folders the index cannot
 * describe to the live file system. collectMountPointsBelow fills the context's two mount sets
 * from the mount table; examineRawEntry then uses them, with the index's subvolume links, to
 * decide which folder entries get a live stat. listRawFolder copies index children into the
 * listing.
 */
#include "core/scan/RawWalk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/scan/MountTable.h"
#include "core/scan/PathJoin.h"
#include "core/scan/WalkQueue.h"

namespace svl {

void collectMountPointsBelow(RawWalkContext& context, const std::string& rootPath) {
    std::string prefix = rootPath;
    // The trailing slash keeps "/data" from matching "/database/x", and the size test keeps the
    // root itself out.
    if (prefix.empty() || prefix.back() != '/')
        prefix.push_back('/');
    for (const MountEntry& m : readMountInfo()) {
        const std::string& p = m.mountPoint;
        if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0) {
            context.mountPaths.insert(p);
            // The prefix ends in '/', so rfind always finds one: "/data/mnt/usb" adds "usb".
            context.mountNames.insert(p.substr(p.rfind('/') + 1));
        }
    }
}

bool listRawFolder(const WalkJob& job, FolderListing& listing, std::vector<RawChild>& children) {
    if (!job.context->index->children(job.id, &children))
        return false;
    for (const RawChild& c : children) {
        const size_t before = listing.entries.size();
        listing.append(c.name, c.nameLength, c.id);
        // append may add nothing, so only an entry just added takes the child's link role.
        if (listing.entries.size() != before)
            listing.entries.back().linkRole = c.linkRole;
    }
    return true;
}

void examineRawEntry(const WalkJob& job, const FolderListing& listing, const WalkEntry& e, EntryStat& st,
                     std::string& path, std::string& name) {
    const RawWalkContext& ctx = *job.context;
    RawStat rs;
    if (!ctx.index->stat(e.id, &rs)) {
        st.result = -EIO;
        return;
    }
    st.result = 0;
    st.mode = rs.mode;
    st.nlink = rs.links;
    st.ino = e.id;
    st.dev = job.device;
    st.size = rs.size;
    st.blocks = rs.allocated;
    st.mtime = rs.mtime;
    if (!S_ISDIR(rs.mode))
        return;
    const char* entryName = listing.name(e);
    bool live = ctx.index->isSubvolumeLink(e.id);
    // The name set is a cheap filter; the full path is joined only when the last component
    // matches.
    if (!live && !ctx.mountNames.empty()) {
        name.assign(entryName);
        if (ctx.mountNames.count(name)) {
            joinPath(path, job.path, entryName, std::strlen(entryName));
            live = ctx.mountPaths.count(path) > 0;
        }
    }
    if (live) {
        // A mount point or subvolume: the live file system knows what is really there.
        joinPath(path, job.path, entryName, std::strlen(entryName));
        EntryStat now;
        statEntry(AT_FDCWD, path.c_str(), now, job.mount);
        // A failed live stat keeps the index's figures.
        if (now.result == 0)
            st = now;
    }
}

}  // namespace svl
