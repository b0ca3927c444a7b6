/*
 * Decides how a folder is read from the mount it lies on. tuningOfMount finds the mount line whose
 * major:minor match the device, takes remote from its type and source, and takes rotational from
 * the option or from the disk under it. FolderTunings keeps one answer per device and reads the
 * mount table once, when it is first needed, under its mutex.
 */
#include "core/scan/FolderTuning.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "core/scan/MountAnswer.h"
#include "core/scan/VolumeClass.h"

namespace svl {

std::optional<FolderTuning> tuningOfMount(uint64_t device, const std::vector<MountEntry>& mounts,
                                          int32_t rotationalOption, const std::string& sysRoot) {
    const MountEntry* mount = nullptr;
    for (const MountEntry& m : mounts)
        if (makedev(m.major, m.minor) == device) {
            mount = &m;
            break;
        }
    if (!mount)
        return std::nullopt;
    FolderTuning tuning;
    tuning.remote = mountAnswer(mount->fsType, mount->source).mayStopAnswering;
    // A negative option asks the disk, but never for a remote mount; 0 leaves rotational false.
    if (rotationalOption >= 1) {
        tuning.rotational = true;
    } else if (rotationalOption < 0 && !tuning.remote) {
        if (mount->major != 0) {
            tuning.rotational = classifyBlockDevice(device, sysRoot);
        } else if (mount->source.rfind("/dev/", 0) == 0) {
            // An anonymous device (Btrfs, ZFS): the disk is the mount's source.
            struct stat st {};
            tuning.rotational = ::stat(mount->source.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
                                classifyBlockDevice(st.st_rdev, sysRoot);
        }
    }
    return tuning;
}

FolderTuning FolderTunings::of(uint64_t device, FolderTuning inherited) {
    std::lock_guard lock(m_mutex);
    // A device missing from the table stores an empty answer, so it is searched once and gets
    // `inherited` from then on.
    auto [it, created] = m_known.try_emplace(device);
    if (created) {
        if (!m_tableRead) {
            m_mounts = readMountInfo();
            m_tableRead = true;
        }
        it->second = tuningOfMount(device, m_mounts, m_rotationalOption);
    }
    return it->second.value_or(inherited);
}

}  // namespace svl
