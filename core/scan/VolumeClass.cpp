/*
 * Answers two questions about a path from the kernel's own descriptions: whether its file system
 * may stop answering (by statfs type number, then by its mount-table entry through mountAnswer),
 * and whether it sits on a spinning disk that is not virtual (by following its device number
 * through /sys). Anonymous devices are traced to a block device through their mount's /dev source,
 * and stacked devices through their slaves folders, recursively up to kMaxSlaveDepth levels.
 */
#include "core/scan/VolumeClass.h"

#include "core/scan/MountAnswer.h"
#include "core/scan/MountTable.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace svl {

namespace {

constexpr unsigned kMaxSlaveDepth = 9;

// Matched against vendor and model after readSysfsValue has lower-cased them, so these must stay
// lower case; vendors match by prefix, model words anywhere.
constexpr std::string_view kVirtualVendors[] = {"msft", "vmware", "qemu", "vbox", "xen", "google", "amazon"};
constexpr std::string_view kVirtualModelWords[] = {"virtual", "qemu", "vmware", "vbox"};

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// realpath of the path, or nothing.
bool canonicalPath(const std::string& path, std::string* out) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return false;
    *out = resolved;
    std::free(resolved);
    return true;
}

// Linux dev_t layout: major comes from bits 8 to 19 and 44 up, minor from bits 0 to 7 and 20 to
// 43. Example: 0x811 gives major 8, minor 17.
uint32_t deviceMajor(unsigned long dev) {
    return uint32_t(((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfffUL));
}

uint32_t deviceMinor(unsigned long dev) {
    return uint32_t((dev & 0xff) | ((dev >> 12) & ~0xffUL));
}

}  // namespace

FsTypeClass classifyFsType(uint64_t fType) {
    // statfs reports a 32-bit magic; on some ABIs it arrives sign-extended.
    const uint64_t magic = fType & 0xFFFFFFFFu;
    // The SMB2/3 and CIFS numbers differ only in bit 24.
    if ((magic & ~uint64_t(1u << 24)) == FsMagic::Smb2)
        return FsTypeClass::Remote;
    // Cifs needs no case of its own: the Smb2 test above already folded it in.
    switch (magic) {
    case FsMagic::Smb:
    case FsMagic::Nfs:
    case FsMagic::Ceph:
    case FsMagic::Coda:
    case FsMagic::V9fs:
    case FsMagic::Afs:
    case FsMagic::Ncp:
        return FsTypeClass::Remote;
    case FsMagic::Fuse:
        return FsTypeClass::Fuse;
    default:
        return FsTypeClass::Local;
    }
}

bool isRemoteFuseMount(const std::vector<MountEntry>& mounts, std::string_view canonicalPath) {
    const MountEntry* mount = mountContaining(mounts, canonicalPath);
    return !mount || mountAnswer(mount->fsType, mount->source).mayStopAnswering;
}

bool isRemoteFileSystem(const std::string& path) {
    struct statfs st;
    if (::statfs(path.c_str(), &st) != 0)
        return false;
    const FsTypeClass byNumber = classifyFsType(static_cast<uint64_t>(st.f_type));
    if (byNumber == FsTypeClass::Remote)
        return true;
    // Other types are told by their mount, as the rest of the program tells them; a FUSE mount
    // that cannot be placed has a server behind it.
    std::string canonical;
    // Without a canonical path the mount table cannot be searched, so only the type number
    // decides: FUSE yes, local no.
    if (!canonicalPath(path, &canonical))
        return byNumber == FsTypeClass::Fuse;
    // The mount table is read afresh on every call.
    const std::vector<MountEntry> mounts = readMountInfo();
    if (byNumber == FsTypeClass::Fuse)
        return isRemoteFuseMount(mounts, canonical);
    const MountEntry* mount = mountContaining(mounts, canonical);
    // A local type whose mount is not found answers false, unlike FUSE.
    return mount && mountAnswer(mount->fsType, mount->source).mayStopAnswering;
}

bool isRotationalDisk(const std::string& path, const std::string& sysRoot) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    // A real block device is looked up directly; major 0 is an anonymous device, which needs the
    // mount table and so the canonical path.
    if (deviceMajor(st.st_dev) != 0)
        return classifyBlockDevice(st.st_dev, sysRoot);
    std::string canonical;
    if (!canonicalPath(path, &canonical))
        return false;
    return isRotationalDevice(st.st_dev, canonical, sysRoot);
}

bool isRotationalDevice(uint64_t device, const std::string& canonicalPath, const std::string& sysRoot) {
    if (deviceMajor(device) != 0)
        return classifyBlockDevice(device, sysRoot);
    // An anonymous device (Btrfs, ZFS, overlay): find the disk through the mount's source.
    const std::vector<MountEntry> mounts = readMountInfo();
    const MountEntry* mount = mountContaining(mounts, canonicalPath);
    // Only a mount whose source is a /dev/ path that stats as a block device can name the disk;
    // that node's st_rdev, not its st_dev, is the disk's number.
    if (!mount || !startsWith(mount->source, "/dev/"))
        return false;
    struct stat sourceStat;
    if (::stat(mount->source.c_str(), &sourceStat) != 0 || !S_ISBLK(sourceStat.st_mode))
        return false;
    return classifyBlockDevice(sourceStat.st_rdev, sysRoot);
}

bool classifyBlockDevice(unsigned long dev, const std::string& sysRoot) {
    const uint32_t major = deviceMajor(dev);
    const uint32_t minor = deviceMinor(dev);
    if (major == 0)
        return false;
    // Example: device 8:17 with sysRoot "/sys" gives /sys/dev/block/8:17, a symlink that canonical
    // resolves to the device's own folder.
    const std::filesystem::path link =
        std::filesystem::path(sysRoot) / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(link, ec);
    if (ec)
        return false;
    return rotationalBySysfs(folder, 0) == 1;
}

int rotationalBySysfs(const std::filesystem::path& deviceFolder, unsigned depth) {
    namespace fs = std::filesystem;
    // Depths 0 through 8 are examined, nine levels; anything deeper answers 0.
    if (depth >= kMaxSlaveDepth)
        return 0;

    // A device built on others (device mapper, RAID) spins only when all its members do.
    std::error_code ec;
    const fs::path slaves = deviceFolder / "slaves";
    // An empty slaves folder, or one that cannot be listed, leaves `any` false, and the device is
    // then judged as a disk itself; one member that is not rotational or cannot be resolved makes
    // the whole device 0.
    if (fs::is_directory(slaves, ec)) {
        fs::directory_iterator it(slaves, ec);
        bool any = false;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            any = true;
            std::error_code memberEc;
            const fs::path member = fs::canonical(it->path(), memberEc);
            if (memberEc || rotationalBySysfs(member, depth + 1) != 1)
                return 0;
        }
        if (any)
            return 1;
    }

    fs::path disk = deviceFolder;
    // A partition's folder sits inside its disk's folder, where queue and device are found.
    if (fs::exists(deviceFolder / "partition", ec))
        disk = deviceFolder.parent_path();

    if (readSysfsValue((disk / "queue" / "rotational").string()) != "1")
        return 0;
    const std::string name = disk.filename().string();
    // Only disks named sd or hd count.
    if (name.size() < 2 || !(startsWith(name, "sd") || startsWith(name, "hd")))
        return 0;
    const std::string vendor = readSysfsValue((disk / "device" / "vendor").string());
    const std::string model = readSysfsValue((disk / "device" / "model").string());
    for (std::string_view prefix : kVirtualVendors) {
        if (startsWith(vendor, prefix))
            return 0;
    }
    for (std::string_view word : kVirtualModelWords) {
        if (model.find(word) != std::string::npos)
            return 0;
    }
    return 1;
}

std::string readSysfsValue(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    // Only the first line is read; an empty first line gives an empty value, as an unreadable file
    // does.
    if (!in || !std::getline(in, line))
        return {};
    size_t begin = 0;
    size_t end = line.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(line[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1])))
        --end;
    std::string value = line.substr(begin, end - begin);
    for (char& c : value)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return value;
}

}  // namespace svl
