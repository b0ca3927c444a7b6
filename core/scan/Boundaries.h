// File-system boundaries of one walk: the device groups (devices forming one file system,
// such as the subvolumes of one Btrfs volume), the rewrite pairs (roots as given -> their
// canonical paths), the bind targets (bind-mount points inside the roots whose contents
// the walk already reaches elsewhere) and the mount points of other file systems inside
// the roots. The walker looks up the node of each root and hands every subfolder its node by
// name, so a folder's check costs the same at any depth.
//
// Threads: prepare runs once on the scan driver's thread before the workers start; the
// queries are const and read by all workers without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/scan/MountTable.h"

namespace svl {

// Canonical mount point -> canonical source path for each bind mount inside the canonical
// roots whose contents the walk reaches at the source. `deviceOf` (empty: deviceOfPath) tells the
// device of a path as the walker sees it; `deviceGroups` maps devices to their file
// system's representative, as in one-file-system mode. Never reports errors.
[[nodiscard]] std::unordered_map<std::string, std::string> bindTargets(
    const std::vector<MountEntry>& mounts, const std::vector<std::string>& realRoots, bool oneFileSystem,
    const DeviceLookup& deviceOf = {}, const std::unordered_map<uint64_t, uint64_t>& deviceGroups = {});

// Whether `name` in the folder open as `dirfd` is a mount point, asked without entering the
// mount (one whose server is gone never answers). True also when the kernel cannot tell.
[[nodiscard]] bool isMountPointIn(int dirfd, const char* name);

// Mount points of other file systems than the one holding each canonical root, strictly
// inside it, by the canonical folder that holds them: folder -> names. From the mount table
// alone (the top mount at a point counts); Btrfs and ZFS mounts of the root's own pool are
// the same file system.
[[nodiscard]] std::unordered_map<std::string, std::unordered_set<std::string>> foreignMountPoints(
    const std::vector<MountEntry>& mounts, const std::vector<std::string>& realRoots);

// A folder on the way from "/" to a boundary of the walk (a bind target, or a mount point of
// another file system), by the names of its canonical path. A walk hands each subfolder the
// node of its name, so that the check of a folder however deep is one lookup of a name.
class BoundaryNode {
public:
    BoundaryNode() = default;
    BoundaryNode(const BoundaryNode&) = delete;
    BoundaryNode& operator=(const BoundaryNode&) = delete;

    // The node of subfolder `name`; null when no boundary lies there or below.
    [[nodiscard]] const BoundaryNode* child(std::string_view name) const {
        const auto found = m_children.find(name);
        return found == m_children.end() ? nullptr : found->second.get();
    }
    // Whether the folder is a mount point of another file system.
    bool foreignMount() const { return m_foreignMount; }
    // The folder's bind source, written in the form the roots were given; null for no bind target.
    const std::string* bindSource() const { return m_bindSource ? &*m_bindSource : nullptr; }

private:
    friend class Boundaries;
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
    };
    std::unordered_map<std::string, std::unique_ptr<BoundaryNode>, NameHash, std::equal_to<>> m_children;
    bool m_foreignMount = false;
    std::optional<std::string> m_bindSource;
};

class Boundaries {
public:
    // Fills the tables for a walk of `roots` (as the walk names them), reading the mount
    // table. Device groups and other file systems' mount points only with oneFileSystem;
    // targets only with detectBindMounts. A root whose real path cannot be told takes no part
    // in either. What it asks of file systems it asks on a watched task: when a mount does not
    // answer (or `cancelled` is set meanwhile), it leaves the task with only what needs no file
    // system, so that every other device counts as another file system and nothing is a target.
    void prepare(const std::vector<std::string>& roots, bool oneFileSystem, bool detectBindMounts,
                 const std::atomic<bool>* cancelled = nullptr);
    // Same over a given mount table and device lookup (empty: deviceOfPath) on the calling
    // thread, for tests and for the task above.
    void prepare(const std::vector<std::string>& roots, bool oneFileSystem, bool detectBindMounts,
                 const std::vector<MountEntry>& mounts, const DeviceLookup& deviceOf);

    // One-file-system test: true when the entry's device lies on another file system than
    // the walk's root device. Always false unless prepared with oneFileSystem.
    [[nodiscard]] bool onOtherFileSystem(uint64_t entryDevice, uint64_t rootDevice) const;

    // The node of folder `folderPath` (as the walk names it); null when no boundary lies there
    // or below. Costs the path's length: a walk looks up its roots, and their subfolders by name.
    [[nodiscard]] const BoundaryNode* nodeOf(const std::string& folderPath) const;

    // Bind test: when folder `folderPath` (as the walk names it) + "/" + `name` is a bind
    // target, its source written in the form the roots were given; else no value.
    [[nodiscard]] std::optional<std::string> bindSource(const std::string& folderPath, std::string_view name) const;

    // One-file-system mode: whether `name` in folder `folderPath` (as the walk names it) is a
    // mount point of another file system, to be listed without being examined.
    [[nodiscard]] bool foreignMountIn(const std::string& folderPath, std::string_view name) const;

    bool hasBindTargets() const { return !m_bindTargets.empty(); }
    // Whether any bind target or mount point of another file system lies in the roots.
    bool hasNodes() const { return m_top != nullptr; }
    const std::unordered_map<uint64_t, uint64_t>& deviceGroups() const { return m_deviceGroups; }
    const std::unordered_map<std::string, std::string>& targets() const { return m_bindTargets; }
    const std::vector<std::pair<std::string, std::string>>& rewritePairs() const { return m_rewritePairs; }

private:
    bool m_oneFileSystem = false;
    std::unordered_map<uint64_t, uint64_t> m_deviceGroups;
    std::vector<std::pair<std::string, std::string>> m_rewritePairs;  // (root as given, realpath)
    std::unordered_map<std::string, std::string> m_bindTargets;
    // "/": the bind targets and the other file systems' mount points by their canonical paths.
    std::unique_ptr<BoundaryNode> m_top;

    void clear(bool oneFileSystem);
    // `path` (as the walk names it) in canonical form, through the first rewrite pair holding it.
    std::string canonical(const std::string& path) const;
    // The node of canonical `path`, made with the folders on the way to it when missing.
    BoundaryNode& addNode(std::string_view path);
};

}  // namespace svl
