/*
 * Builds scan-tree nodes from a walk of a remote share. scanRemoteInto uses frameOf to place the
 * walk within an earlier scan, seeds a Walk with the start folder as its only pending listing, and
 * passes Walk::visit to the source as the visitor. Each visit matches the listed folder against
 * the pending map, writes the kept entries as one contiguous block of child nodes, and registers
 * the folders to descend as new pending listings carrying an equal split of the progress weight.
 * Server ids, other-name paths and failed folders collect in RemoteFindings, which moveInto later
 * empties into the tree.
 */
#include "core/scan/RemoteSource.h"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/analysis/FilterMatch.h"
#include "core/scan/MountTable.h"
#include "core/scan/ScanDriver.h"
#include "core/smb/SmbMount.h"
#include "core/tree/Attributes.h"
#include "core/tree/ScanTree.h"
#include "core/tree/Saturating.h"

namespace svl {

namespace {

// Attribute bits outside this mask are dropped before they become node flags.
constexpr uint32_t kKnownAttributes = 0x867;
// Either of these codes also marks an unreadable folder AccessDenied.
constexpr int kAccessDenied = 13;
constexpr int kNotPermitted = 1;

// Seconds truncated toward zero; values a 64-bit count cannot hold become 0 or the limit.
int64_t wholeSeconds(double t) {
    // NaN and infinities give 0; the bounds sit just inside the int64 range (about 9.22e18), so
    // the cast below cannot overflow.
    if (!std::isfinite(t))
        return 0;
    if (t >= 9.2e18)
        return INT64_MAX;
    if (t <= -9.2e18)
        return INT64_MIN;
    return static_cast<int64_t>(t);
}

// A folder the walk expects to be listed.
struct Pending {
    // Node whose children this listing fills.
    uint32_t node;
    std::string localPath;  // for the exclusion filter only
    // This folder's part of the progress fraction, credited when it finishes or split among its
    // subfolders.
    double weight;
    uint64_t id = 0;  // on the server, 0 unknown
};

// Rejects null, empty, "." and "..".
bool usableName(const char* name) {
    return name && name[0] && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Per-walk state: m_pending maps each remote path the walk still awaits to its node, and visit
// consumes one entry per listing.
class Walk {
public:
    // `top` is the share path whose local path is `localTop`: other names' paths are told from there.
    Walk(ScanTree& tree, const ScanOptions& options, ScanProgress* progress, std::atomic<unsigned long>& errors,
         RemoteFindings& findings, const std::string& top, const std::string& localTop)
        : m_tree(tree), m_options(options), m_progress(progress), m_errors(errors), m_findings(findings),
          m_top(top), m_localTop(localTop) {}

    // emplace keeps an existing entry if the same path is expected twice.
    void expect(std::string remotePath, Pending pending) { m_pending.emplace(std::move(remotePath), std::move(pending)); }

    // The walked folder `node` is `name` in the listing of `parent`, as the earlier walk from
    // above met it: its own figures are that entry's, as that walk gave them (a folder holds no
    // allocated bytes of its own there).
    void ownFiguresFrom(std::string parent, std::string name, uint32_t node) {
        // Zeroed because takeOwnFigures sets only modified time and flags.
        m_tree.nodes[node].allocated = 0;
        m_own = Own{std::move(parent), std::move(name), node};
    }

    // Called once per listed folder; fills that folder's node from its entries.
    void visit(const std::string& folder, const RemoteEntry* entries, int count, unsigned char* descend, int error) {
        if (count < 0 || !entries)
            count = 0;
        // An unexpected folder is the start's parent or one listed only for identity; clearing its
        // flags keeps the source from going deeper there.
        const auto found = m_pending.find(folder);
        if (found == m_pending.end()) {
            if (m_own && folder == m_own->parent) {
                if (error == 0)
                    takeOwnFigures(entries, count);
                m_own.reset();
            }
            clearAll(descend, count);
            return;
        }
        // Erased before use, so a second listing of the same path counts as unexpected.
        const Pending p = std::move(found->second);
        m_pending.erase(found);

        if (error == kRemoteOtherName) {
            // The single entry's name is the holding path; anything else passes null.
            otherName(p, count == 1 && entries[0].name ? entries[0].name : nullptr);
            return;
        }
        if (error != 0) {
            unreadable(p, error);
            clearAll(descend, count);
            return;
        }
        // A server id is recorded only for a folder that listed without error.
        if (p.id != 0)
            m_findings.serverIds.emplace(p.node, p.id);
        if (count == 0) {
            done(p.weight);
            return;
        }
        // m_kept holds entry indexes; both buffers are reused across visits.
        m_kept.clear();
        // Counts each terminator: names "a" and "bc" need 2 + 3 = 5 bytes.
        uint64_t nameBytes = 0;
        for (int i = 0; i < count; ++i) {
            const RemoteEntry& e = entries[i];
            // An excluded folder's descend flag is cleared so the source never lists it.
            if (!usableName(e.name) || excluded(e, p.localPath)) {
                if (descend)
                    descend[i] = 0;
                continue;
            }
            m_kept.push_back(i);
            nameBytes += std::strlen(e.name) + 1;
        }
        if (m_kept.empty()) {
            done(p.weight);
            return;
        }

        // The k children take consecutive node ids first to first+k-1, matching firstChild and
        // childCount set below.
        const uint32_t k = uint32_t(m_kept.size());
        char* names = m_tree.allocateNames(nameBytes);
        const uint32_t first = m_tree.allocateNodes(k);
        uint64_t files = 0, folders = 0, allocated = 0;
        m_descend.clear();
        for (uint32_t j = 0; j < k; ++j) {
            const RemoteEntry& e = entries[m_kept[j]];
            const size_t length = std::strlen(e.name);
            std::memcpy(names, e.name, length + 1);
            ScanNode& n = m_tree.nodes[first + j];
            n = ScanNode{};
            n.name = names;
            names += length + 1;
            n.parent = p.node;
            // The stored name stays complete; only the recorded length is capped.
            n.nameLength = uint16_t(std::min<size_t>(length, kMaxNameLength));
            n.modified = wholeSeconds(e.mtime);
            n.flags = flagsFromAttributes(e.attributes & kKnownAttributes);
            if (e.isDir) {
                n.flags |= NodeFlag::Folder;
                ++folders;
                if (descend && descend[m_kept[j]])
                    m_descend.push_back(j);
            } else {
                n.size = e.size;
                n.allocated = e.allocated;
                if (e.isLink)
                    n.flags |= NodeFlag::Symlink;
                ++files;
                // Only files add allocated bytes; a folder's bytes arrive with its own listing.
                allocated = saturatingAdd(allocated, e.allocated);
            }
        }
        // The source lists only flagged entries, so every non-folder flag is cleared as well.
        if (descend)
            for (int i = 0; i < count; ++i)
                if (!entries[i].isDir)
                    descend[i] = 0;
        ScanNode& f = m_tree.nodes[p.node];
        f.firstChild = first;
        f.childCount = k;

        if (m_descend.empty()) {
            done(p.weight);
        } else {
            // Equal split: weight 0.3 over three subfolders gives each 0.1, so their completions
            // add back up to the parent's weight.
            const double share = p.weight / double(m_descend.size());
            for (const uint32_t j : m_descend) {
                const std::string_view name = m_tree.nodes[first + j].name;
                // Under an empty folder path the remote path is the bare name, as the source
                // expects.
                std::string remote = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
                std::string local = p.localPath;
                // A separator is added only when missing: "/" plus "x" gives "/x".
                if (local.empty() || local.back() != '/')
                    local += '/';
                local.append(name);
                expect(std::move(remote), Pending{first + j, std::move(local), share, entries[m_kept[j]].id});
            }
        }
        // Progress counters grow once per listing, by files, folders and file bytes.
        if (m_progress) {
            m_progress->files += files;
            m_progress->folders += folders;
            m_progress->allocatedBytes += allocated;
        }
    }

private:
    // The start's parent path, the start's own name and the start's node.
    struct Own {
        std::string parent, name;
        uint32_t node;
    };

    // Takes modified time and flags from the folder entry with the start's name; size and
    // allocated stay as set.
    void takeOwnFigures(const RemoteEntry* entries, int count) {
        for (int i = 0; i < count; ++i) {
            const RemoteEntry& e = entries[i];
            if (!e.isDir || !e.name || m_own->name != e.name)
                continue;
            ScanNode& n = m_tree.nodes[m_own->node];
            n.modified = wholeSeconds(e.mtime);
            n.flags |= flagsFromAttributes(e.attributes & kKnownAttributes);
            return;
        }
    }

    static void clearAll(unsigned char* descend, int count) {
        if (descend)
            std::memset(descend, 0, size_t(count));
    }

    void unreadable(const Pending& p, int error) {
        ScanNode& f = m_tree.nodes[p.node];
        f.flags |= NodeFlag::Unreadable;
        if (error == kAccessDenied || error == kNotPermitted)
            f.flags |= NodeFlag::AccessDenied;
        // Only codes worth naming reach the failed list; every failure counts as an error.
        if (ScanTree::FailedFolder::worthNaming(error))
            m_findings.failed.push_back({p.node, error});
        ++m_errors;
        if (m_progress) {
            ++m_progress->errorCount;
            // The weight is still credited so the fraction can reach completion.
            m_progress->addFraction(p.weight);
        }
    }

    // Not entered: its contents are counted under the other name, as a bind mount's are.
    void otherName(const Pending& p, const char* holder) {
        // Marked as a bind mount and not entered; its contents count under the other name.
        m_tree.nodes[p.node].flags |= NodeFlag::BindMount | NodeFlag::OtherDevice;
        // An empty local path (holder outside the top) leaves no otherNames entry.
        if (std::string local = holder ? localPathOf(holder) : std::string(); !local.empty())
            m_findings.otherNames[p.node] = std::move(local);
        done(p.weight);
    }

    // The local path of a remote path below the top, as the walk derives its folders' paths.
    std::string localPathOf(const std::string& remote) const {
        // With top "a/b" and local top "/mnt/x", "a/b/c/d" gives "/mnt/x/c/d"; "a/bc" fails the
        // slash check and gives "".
        std::string_view below = remote;
        if (!m_top.empty()) {
            if (below.substr(0, m_top.size()) != m_top)
                return {};
            below.remove_prefix(m_top.size());
            if (below.empty())
                return m_localTop;
            if (below.front() != '/')
                return {};
            below.remove_prefix(1);
        }
        std::string local = m_localTop;
        if (below.empty())
            return local;
        if (local.empty() || local.back() != '/')
            local += '/';
        return local.append(below);
    }

    void done(double weight) {
        if (m_progress)
            m_progress->addFraction(weight);
    }

    // Filters as the local walker would, with zero size and allocation for folders.
    bool excluded(const RemoteEntry& e, const std::string& folderPath) const {
        if (!m_options.exclude)
            return false;
        FilterEntry fe;
        fe.name = e.name;
        fe.folderPath = folderPath;
        fe.isFolder = e.isDir;
        fe.size = e.isDir ? 0 : e.size;
        fe.allocated = e.isDir ? 0 : e.allocated;
        fe.modified = wholeSeconds(e.mtime);
        return filterMatchesEntry(fe, *m_options.exclude);
    }

    ScanTree& m_tree;
    const ScanOptions& m_options;
    ScanProgress* m_progress;
    std::atomic<unsigned long>& m_errors;
    RemoteFindings& m_findings;
    // Referenced, not copied: in scanRemoteInto the frame and localTop outlive the Walk.
    const std::string& m_top;
    const std::string& m_localTop;
    std::unordered_map<std::string, Pending> m_pending;
    // Cleared once the parent's listing arrives, whether it succeeded or not.
    std::optional<Own> m_own;  // until the parent's listing came
    std::vector<int> m_kept;
    std::vector<uint32_t> m_descend;
};

// The names of local `path` below local `root`, "" for the root itself; nothing when outside.
std::optional<std::string_view> namesBelow(std::string_view root, std::string_view path) {
    // After the containment check, strips the root and one slash: root "/mnt/s" and path
    // "/mnt/s/a/b" give "a/b".
    if (!isPathWithin(path, root))
        return std::nullopt;
    path.remove_prefix(root.size());
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return path;
}

// The frame of a walk of share path `start`, local `localPath`, within the earlier scan: its
// root's share path (its local path goes to `localTop`) and what the scan knew of the folders
// above and beside the walked one. A walk the earlier root does not hold, or whose share path
// does not end in the names below that root, is a frame of its own.
RemoteFrame frameOf(const EarlierScan* earlier, const std::string& localPath, const std::string& start,
                    std::string& localTop) {
    // The default, used when the walk is a frame of its own.
    localTop = localPath;
    const auto below = earlier ? namesBelow(earlier->root, localPath) : std::nullopt;
    if (!below || below->empty())
        return RemoteFrame{start};
    std::string top;
    // The share path must end in the names below the root after a slash: start "sh/x/a/b" with
    // names "a/b" gives top "sh/x"; start equal to the names gives top "".
    if (start.size() > below->size() && start.compare(start.size() - below->size(), below->size(), *below) == 0 &&
        start[start.size() - below->size() - 1] == '/')
        top = start.substr(0, start.size() - below->size() - 1);
    else if (start != *below)
        return RemoteFrame{start};
    localTop = earlier->root;
    RemoteFrame frame{top, earlier->above, {}};
    if (earlier->enteredOutside)
        frame.enteredOutside = [earlier, top](uint64_t id) {
            const std::string local = earlier->enteredOutside(id);
            const auto names = namesBelow(earlier->root, local);
            if (!names || names->empty())
                return std::string();
            return top.empty() ? std::string(*names) : top + "/" + std::string(*names);
        };
    return frame;
}

}  // namespace

std::optional<SmbMountInfo> RemoteProvider::findSmbMount(const std::string& path) {
    // Reads the mount table afresh on each call.
    return smbMountFor(readMountInfo(), path);
}

void RemoteFindings::moveInto(ScanTree& tree) {
    // merge leaves keys the tree already holds in these maps, so existing tree values win and the
    // leftovers are discarded by the reset below.
    tree.bindSources.merge(otherNames);
    tree.remoteIds.merge(serverIds);
    tree.failedFolders.insert(tree.failedFolders.end(), failed.begin(), failed.end());
    *this = {};
}

int scanRemoteInto(ScanTree& tree, uint32_t parentId, const std::string& localPath, const std::string& start,
                   RemoteSource& source, const ScanOptions& options, ScanProgress* progress, double weight,
                   std::atomic<unsigned long>& errorCounter, RemoteFindings& findings) {
    std::string localTop;
    const RemoteFrame frame = frameOf(options.earlier, localPath, start, localTop);
    Walk walk(tree, options, progress, errorCounter, findings, frame.top, localTop);
    // The start is the first pending listing; its server id comes from the earlier scan, 0 without
    // one.
    walk.expect(start, Pending{parentId, localPath, weight, options.earlier ? options.earlier->folder : 0});
    // Below the top, the source lists the start's parent first: "a/b" splits into parent "a" and
    // name "b", and "b" into "" and "b".
    if (frame.top != start) {
        const size_t slash = start.rfind('/');
        walk.ownFiguresFrom(slash == std::string::npos ? std::string() : start.substr(0, slash),
                            start.substr(slash == std::string::npos ? 0 : slash + 1), parentId);
    }
    // With no progress object the walk is never cancelled.
    const std::function<bool()> cancelled = [progress] { return progress && progress->cancel.load(); };
    std::string error;
    const int result = source.walkWithin(
        start, frame,
        [&walk](const std::string& folder, const RemoteEntry* entries, int count, unsigned char* descend, int code) {
            walk.visit(folder, entries, count, descend, code);
        },
        cancelled, error);
    // Entries the source dropped count as errors after the walk.
    if (const unsigned long dropped = source.droppedEntries()) {
        errorCounter += dropped;
        if (progress)
            progress->errorCount += dropped;
    }
    return result;
}

}  // namespace svl
