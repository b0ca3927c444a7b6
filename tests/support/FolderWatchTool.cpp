// hmfolderwatch OWNER-PID: started by a test process for its temporary folders, outside its
// process tree (a test stopped by its time limit is killed with its whole tree). Reads lines
// "+FOLDER" (made) and "-FOLDER" (removed) on standard input. When the owner's main thread ends
// (the process is killed or exits), the FUSE connections below the folders still listed are
// aborted: a forked child, or a thread of the owner, waiting on a mount the owner served would
// otherwise wait for ever, and hold this input open. When the input ends, which is when the
// owner and every child that inherited the input have ended, it lets go of every folder still listed.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/FolderRelease.h"

namespace {

// How often the owner's main thread is looked at: the kernel tells when a whole process has
// ended, but not when its main thread has while another waits on a mount for ever.
constexpr int kOwnerLookMs = 200;

// Whether the owner's main thread has ended (killed, with another thread of it left waiting
// in the kernel) or the owner is gone.
bool mainThreadEnded(pid_t owner) {
    char path[64], text[512];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(owner));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return true;
    text[got] = '\0';
    const char* end = std::strrchr(text, ')');  // the name may hold anything but ends there
    return end && end[1] == ' ' && (end[2] == 'Z' || end[2] == 'X');
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> folders;
    std::string text;
    char buffer[4096];
    const pid_t ownerPid = argc > 1 ? pid_t(std::atoi(argv[1])) : 0;
    // Readable once the owner has ended as a whole.
    int owner = ownerPid > 0 ? int(::syscall(SYS_pidfd_open, ownerPid, 0)) : -1;
    bool abortDue = ownerPid > 0 && owner < 0 && errno == ESRCH;
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {owner, POLLIN, 0}};
        // Once the owner has ended, what it wrote before is read first, then its mounts are aborted.
        const int ready = ::poll(fds, owner >= 0 ? 2 : 1, abortDue ? 0 : owner >= 0 ? kOwnerLookMs : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0 && !abortDue && owner >= 0 && !mainThreadEnded(ownerPid))
            continue;
        if (fds[0].revents) {
            const ssize_t got = ::read(0, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            text.append(buffer, std::size_t(got));
            for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
                const std::string folder = text.substr(1, end - 1);
                if (text[0] == '+') {
                    folders.push_back(folder);
                } else if (text[0] == '-') {
                    const auto found = std::find(folders.rbegin(), folders.rend(), folder);
                    if (found != folders.rend())
                        folders.erase(std::next(found).base());
                }
            }
            continue;
        }
        if (owner >= 0) {  // ended as a whole, or its main thread has
            ::close(owner);
            owner = -1;
            abortDue = true;
            continue;
        }
        if (abortDue) {
            for (const std::string& folder : folders)
                hmtest::abortFuseConnectionsBelow(folder);
            abortDue = false;
        }
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        hmtest::releaseFolder(*it, true);
    return 0;
}
