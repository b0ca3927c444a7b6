#include "tests/support/FolderRelease.h"

#include "core/scan/MountTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <vector>

extern char** environ;

namespace hmtest {

namespace {

bool writeAbort(const std::string& controlDir, unsigned connection) {
    const int fd = ::open((controlDir + "/" + std::to_string(connection) + "/abort").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, "1", 1) == 1;
    ::close(fd);
    return ok;
}

// Runs a program (by its full path) and waits for it; whether it exited with 0.
bool run(std::vector<std::string> args, bool quiet) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return started == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Kills the FUSE daemons that serve from `device` (they hold it and /dev/fuse open): those of a
// test that has ended, where a stopped ntfs-3g would hold its loop device for good. Returns
// once they have ended.
void killFuseDaemonsOf(const std::string& device) {
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == ::getpid())
            continue;
        const std::string fds = "/proc/" + std::string(entry->d_name) + "/fd";
        bool holdsDevice = false, holdsFuse = false;
        DIR* open = ::opendir(fds.c_str());
        while (const dirent* fd = open ? ::readdir(open) : nullptr) {
            char target[PATH_MAX];
            const ssize_t size = ::readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target);
            const std::string name = size > 0 ? std::string(target, std::size_t(size)) : std::string();
            holdsDevice = holdsDevice || name == device;
            holdsFuse = holdsFuse || name == "/dev/fuse";
        }
        if (open)
            ::closedir(open);
        if (!holdsDevice || !holdsFuse)
            continue;
        pollfd ended{int(::syscall(SYS_pidfd_open, pid, 0)), POLLIN, 0};
        if (ended.fd >= 0 && ::syscall(SYS_pidfd_send_signal, ended.fd, SIGKILL, nullptr, 0) == 0)
            ::poll(&ended, 1, -1);  // until it has closed what it held
        if (ended.fd >= 0)
            ::close(ended.fd);
    }
    if (proc)
        ::closedir(proc);
}

// Detaches every loop device whose backing file lies below `folder`.
void detachLoopDevices(const std::string& folder) {
    DIR* block = ::opendir("/sys/block");
    while (const dirent* entry = block ? ::readdir(block) : nullptr) {
        const std::string name = entry->d_name;
        if (name.rfind("loop", 0) != 0)
            continue;
        std::string backing;
        std::getline(std::ifstream("/sys/block/" + name + "/loop/backing_file"), backing);
        const std::string deleted = " (deleted)";
        if (backing.size() > deleted.size() && backing.compare(backing.size() - deleted.size(), deleted.size(), deleted) == 0)
            backing.resize(backing.size() - deleted.size());
        if (backing.empty() || backing == folder || !svl::isPathWithin(backing, folder))
            continue;
        killFuseDaemonsOf("/dev/" + name);
        const int fd = ::open(("/dev/" + name).c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::ioctl(fd, LOOP_CLR_FD, 0);  // a device still held is detached at its last close
            ::close(fd);
        }
    }
    if (block)
        ::closedir(block);
}

}  // namespace

bool abortFuseConnection(unsigned connection) {
    if (connection == 0)
        return false;
    if (writeAbort("/sys/fs/fuse/connections", connection))
        return true;
    // The control file system is not mounted there: mount it for a moment where nobody else looks.
    char dir[] = "/tmp/hmfusectl-XXXXXX";
    if (!::mkdtemp(dir))
        return false;
    bool ok = false;
    if (::mount("fusectl", dir, "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
        ok = writeAbort(dir, connection);
        ::umount2(dir, MNT_DETACH);
    }
    ::rmdir(dir);
    return ok;
}

void abortFuseConnectionsBelow(const std::string& folder) {
    char real[PATH_MAX];
    const std::string path = ::realpath(folder.c_str(), real) ? real : folder;  // as the tables write it
    for (const svl::MountEntry& mount : svl::readMountInfo())
        if (svl::isPathWithin(mount.mountPoint, path) &&
            (mount.fsType == "fuse" || mount.fsType == "fuseblk" || mount.fsType.rfind("fuse.", 0) == 0))
            abortFuseConnection(mount.major << 20 | mount.minor);  // the kernel's own device number
}

void releaseFolder(const std::string& folder, bool ownerGone) {
    char real[PATH_MAX];
    const std::string path = ::realpath(folder.c_str(), real) ? real : folder;  // as the tables write it
    if (ownerGone)
        abortFuseConnectionsBelow(path);
    const std::vector<svl::MountEntry> mounts = svl::readMountInfo();
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
        if (svl::isPathWithin(it->mountPoint, path))
            ::umount2(it->mountPoint.c_str(), MNT_DETACH);
    if (ownerGone)
        detachLoopDevices(path);
    // The tools walk folders of any depth. What a test made unwritable or immutable is opened
    // up only when the plain removal left something.
    if (run({"/bin/rm", "-rf", "--", folder}, false) || ::access(folder.c_str(), F_OK) != 0)
        return;
    run({"/usr/bin/chattr", "-R", "-i", "-a", "--", folder}, true);
    run({"/bin/chmod", "-R", "u+rwx", "--", folder}, true);
    run({"/bin/rm", "-rf", "--", folder}, false);
}

}  // namespace hmtest
