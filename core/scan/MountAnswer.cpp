#include "core/scan/MountAnswer.h"

#include <atomic>
#include <cstdint>

namespace svl {

namespace {

std::atomic<int64_t> g_networkMs{AnswerLimits{}.network.count()};
std::atomic<int64_t> g_localMs{AnswerLimits{}.local.count()};

// Served over a network, or clustered over shared disks whose peers may stop answering.
constexpr std::string_view kNetworkTypes[] = {"nfs",  "nfs4",      "cifs",     "smb3",  "smbfs", "9p",
                                              "ncp",  "ncpfs",     "afs",      "ceph",  "coda",  "glusterfs",
                                              "virtiofs", "davfs", "sshfs",    "lustre", "gfs2", "ocfs2"};

bool servedType(std::string_view type) {
    for (std::string_view network : kNetworkTypes)
        if (type == network)
            return true;
    return type == "fuse" || type == "fuseblk" || type.substr(0, 5) == "fuse.";
}

// A user-space driver of a block device: fuseblk (the kernel opens the device for it) or ntfs-3g.
bool localDiskDriver(std::string_view type, std::string_view source) {
    return (type == "fuseblk" || type == "fuse.ntfs-3g") && source.substr(0, 5) == "/dev/";
}

}  // namespace

AnswerLimits answerLimits() {
    return {std::chrono::milliseconds(g_networkMs.load()), std::chrono::milliseconds(g_localMs.load())};
}

void setAnswerLimits(AnswerLimits limits) {
    g_networkMs.store(limits.network.count());
    g_localMs.store(limits.local.count());
}

MountAnswer mountAnswer(std::string_view fsType, std::string_view source) {
    const bool served = servedType(fsType) && !localDiskDriver(fsType, source);
    const AnswerLimits limits = answerLimits();
    return {served, served ? limits.network : limits.local};
}

}  // namespace svl
