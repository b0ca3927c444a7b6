// How a folder is read, decided by the mount it lies on: a network mount gets the large
// batches and short slices of a slow file system; a spinning disk gets its entries examined in
// inode order by at most two workers at once. A walk decides each mount it enters once.
// Threads: FolderTunings::of may be called from every worker at once (one mutex, held only
// while a mount is looked up the first time).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/scan/MountTable.h"

namespace svl {

struct FolderTuning {
    bool remote = false;      // a network or user-space file system
    bool rotational = false;  // a spinning disk
};

// The tuning of the mount whose device number is `device` in `mounts`: remote by the mount's
// type; rotational by the disk under it (unless remote), `rotationalOption` >= 1 forcing yes and
// 0 forcing no. No value when the device is not in the table. Reads /sys, never the mount.
[[nodiscard]] std::optional<FolderTuning> tuningOfMount(uint64_t device, const std::vector<MountEntry>& mounts,
                                                        int32_t rotationalOption, const std::string& sysRoot = "/sys");

class FolderTunings {
public:
    explicit FolderTunings(int32_t rotationalOption) : m_rotationalOption(rotationalOption) {}
    // The tuning of a mount the walk enters; `inherited` (its parent folder's) when the mount
    // cannot be told. Reads the mount table the first time it is needed.
    FolderTuning of(uint64_t device, FolderTuning inherited);

private:
    const int32_t m_rotationalOption;
    std::mutex m_mutex;
    bool m_tableRead = false;
    std::vector<MountEntry> m_mounts;
    std::unordered_map<uint64_t, std::optional<FolderTuning>> m_known;
};

}  // namespace svl
