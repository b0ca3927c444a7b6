// Remote sources: the interfaces through which the scanner reads a mounted SMB share
// directly from its server instead of through the mount, and scanRemoteInto, which turns
// one remote walk into nodes of a scan tree below a given folder node.
//
// Threads: a RemoteProvider is called on scan threads (findSmbMount, open); open may block
// while it asks the user on the GUI thread. RemoteSource::walk calls its visitor from one
// thread at a time; scanRemoteInto runs on the thread that calls it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tree/ScanTree.h"

namespace svl {

struct ScanOptions;
struct ScanProgress;

// One SMB share mounted on this machine, and the folder inside it behind a local path.
struct SmbMountInfo {
    std::string server;
    std::string address;     // empty when the mount names none
    std::string share;
    std::string path;        // inside the share, no leading or trailing "/", "" for the root
    std::string mountPoint;  // local folder where the share is mounted
    std::string user;
    std::string domain;

    bool operator==(const SmbMountInfo&) const = default;
};

// One entry of a listed remote folder; valid only during the visitor call receiving it.
struct RemoteEntry {
    const char* name = nullptr;  // NUL-terminated UTF-8, never "." or ".."
    bool isDir = false;
    bool isLink = false;
    uint32_t attributes = 0;  // Windows-style bits: 0x1 R, 0x2 H, 0x4 S, 0x20 A, 0x40 D, 0x800 compressed
    uint64_t size = 0;
    uint64_t allocated = 0;
    double mtime = 0;  // seconds since 1970-01-01 UTC
    uint64_t id = 0;   // a folder's identity on the server (its file id); 0 unknown
};

// Called once per listed folder: (folder path, entries, count, descend flags, error).
// The descend flags (one per entry, preset non-zero for folders) may be cleared by the
// visitor; the source lists only folders whose flag is still set, at folder + "/" + name
// (the bare name under an empty folder path). A folder that cannot be listed comes with
// no entries and a positive errno-style code. A folder the source does not list because the
// server shows it under another name that it lists comes with kRemoteOtherName, one entry
// whose name is that other name's path, and no descend flags.
inline constexpr int kRemoteOtherName = -1;
using RemoteVisitor =
    std::function<void(const std::string& folder, const RemoteEntry* entries, int count,
                       unsigned char* descend, int error)>;

// A walk of one folder standing for its part of an earlier walk from a folder above it (a
// rescan): paths inside the share.
struct RemoteFrame {
    std::string top;  // the earlier walk's start: depths and loops count from there
    // The ids of the folders from the top down to the walked one's parent; 0 unknown.
    std::vector<uint64_t> above = {};
    // The path of the folder the earlier walk entered outside the walked one under a server
    // id, empty when none. Called on the walking thread.
    std::function<std::string(uint64_t id)> enteredOutside = {};
};

// Walks a remote folder tree. Owned by the scan driver, destroyed right after the walk.
class RemoteSource {
public:
    virtual ~RemoteSource() = default;
    // Lists `start` (a path inside the share, no leading or trailing "/") and the folders
    // below it. Returns a negative value with a reason in `error` when the walk could not
    // be carried out at all; zero or more otherwise, also after a cancel. Exceptions thrown
    // by the visitor leave walk. A folder the server shows under several names (links it
    // follows) is for the source to recognise by its identity on the server and to list under
    // one name only, the same in every walk; a name below the folder itself is a loop, reported
    // as one that cannot be listed (40, ELOOP), and any other with kRemoteOtherName.
    virtual int walk(const std::string& start, const RemoteVisitor& visitor,
                     const std::function<bool()>& cancelled, std::string& error) = 0;
    // As walk, entering below `start` what a walk of `frame.top` would: names are ranked by
    // their depth below the top, a folder above `start` is one of every name's ancestors, and
    // a folder entered outside `start` keeps its name there. The source may list the folders
    // above `start` whose ids the frame lacks for their identity only, without calling the
    // visitor for them; it lists the parent of a `start` below the top first and calls the
    // visitor for it (its entry for `start` holds the figures the earlier walk gave `start`).
    // The default walks `start` alone.
    virtual int walkWithin(const std::string& start, const RemoteFrame& frame, const RemoteVisitor& visitor,
                           const std::function<bool()>& cancelled, std::string& error) {
        (void)frame;
        return walk(start, visitor, cancelled, error);
    }
    // Entries the walks so far left out as unusable (a name no folder may hold); the scan
    // counts them as errors.
    virtual unsigned long droppedEntries() const { return 0; }
};

// Recognises folders on mounted SMB shares and opens sources for them. Owned by the
// caller of the scan; ScanOptions holds a non-owning pointer.
class RemoteProvider {
public:
    virtual ~RemoteProvider() = default;
    // Takes a canonical absolute path; describes the SMB share it lies on, if any. The
    // default reads the mount table afresh: a cifs or smb3 mount covering the path, else a
    // gvfs share folder on a gvfs mount. Reports no error besides std::bad_alloc.
    virtual std::optional<SmbMountInfo> findSmbMount(const std::string& path);
    // A source reading that share directly, or null when the share is to be read through
    // its local mount. May block for a long time (asks for a login).
    virtual std::unique_ptr<RemoteSource> open(const SmbMountInfo& mount) = 0;
};

// What a remote walk found for the tree's side tables, by node id.
struct RemoteFindings {
    std::unordered_map<uint32_t, std::string> otherNames;  // local path of the name that holds it
    std::unordered_map<uint32_t, uint64_t> serverIds;      // each folder listed; the start's only in a rescan
    std::vector<ScanTree::FailedFolder> failed;            // unread for a reason worth naming

    // Into the tree's bindSources, remoteIds and failedFolders.
    void moveInto(ScanTree& tree);
};

// Reads the remote walk of `start` into `tree` below the existing folder node `parentId`,
// with the walker's node layout, flags, counters and scan-time exclusion (options.exclude).
// `localPath` is the folder's path as the user gave it (used for the exclusion filter's
// folder paths). `weight` is this walk's share of progress->fraction. Folders that cannot
// be listed are flagged on their nodes and counted in `errorCounter`. A folder listed under
// another name is flagged as a bind mount (not entered, counted elsewhere). What goes into the
// tree's side tables is gathered in `findings`, which the caller moves into the tree once no
// local walker writes there. Returns what walk returned (negative: nothing usable was read, scan locally instead). Throws
// std::bad_alloc when the tree's reservations are full; what was built stays in the tree.
[[nodiscard]] int scanRemoteInto(ScanTree& tree, uint32_t parentId, const std::string& localPath,
                                 const std::string& start, RemoteSource& source, const ScanOptions& options,
                                 ScanProgress* progress, double weight,
                                 std::atomic<unsigned long>& errorCounter, RemoteFindings& findings);

}  // namespace svl
