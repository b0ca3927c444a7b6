#include "tests/support/TestSupport.h"

#include "tests/support/FolderRelease.h"
#include "tests/support/FuseServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hmtest {

namespace {

// Starts this process's folder watch (hmfolderwatch) and returns the descriptor its input comes
// from, or -1. The watch is a grandchild that is not waited for, so that it is outside this
// process's tree; it is started through fork and exec alone, since other threads may hold
// locks. Returns once it runs: a test killed at once still has its folders let go.
int startFolderWatch() {
    int input[2], started[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        return -1;
    if (::pipe2(started, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return -1;
    }
    const std::string owner = std::to_string(::getpid());
    char* argv[] = {const_cast<char*>(HM_FOLDER_WATCH), const_cast<char*>(owner.c_str()), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();  // not stopped with this process's group either
        if (::fork() == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(input[0], 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // the pipe `started` closes at the exec
            ::execve(argv[0], argv, environ);
        }
        ::_exit(0);
    }
    ::close(input[0]);
    ::close(started[1]);
    if (child > 0) {
        ::waitpid(child, nullptr, 0);
        char byte;
        while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    ::close(started[0]);
    return input[1];
}

// Tells this process's folder watch that `folder` was made (+) or removed (-). A forked child
// gets a watch of its own.
void tellFolderWatch(char change, const std::string& folder) {
    static std::mutex mutex;
    static int fd = -1;
    static pid_t owner = 0;
    std::lock_guard lock(mutex);
    if (owner != ::getpid()) {
        if (change == '-')
            return;  // a folder of the parent's
        if (fd >= 0)
            ::close(fd);
        fd = startFolderWatch();
        owner = ::getpid();
    }
    const std::string line = change + folder + "\n";
    if (fd >= 0)
        (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

}  // namespace

TempDir::TempDir(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
    chmod(m_path.c_str(), 0755);
    tellFolderWatch('+', m_path);
}

TempDir::~TempDir() {
    releaseFolder(m_path, false);  // also what a failed test left mounted below
    tellFolderWatch('-', m_path);
}

AccountTempDir::AccountTempDir(uid_t uid, gid_t gid) : TempDir("hm-account") {
    if (::chown(path().c_str(), uid, gid) != 0 || ::chmod(path().c_str(), 0700) != 0)
        throw std::runtime_error("cannot give " + path() + " to the account");
}

int sh(const std::string& command) {
    int st = std::system(command.c_str());
    if (st == -1)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string shOutput(const std::string& command, int* status) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) {
        if (status)
            *status = -1;
        return out;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
        out.append(buf.data(), n);
    int st = pclose(f);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string shQuote(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

bool isRoot() { return geteuid() == 0; }

bool haveTool(const std::string& name) { return sh("command -v " + shQuote(name) + " >/dev/null 2>&1") == 0; }

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void waitUntilThreadSleeps(pid_t tid) {
    const std::string wchan = "/proc/self/task/" + std::to_string(tid) + "/wchan";
    while (readText(wchan).rfind("futex", 0) != 0)
        std::this_thread::yield();
}

// The holder removes the file before it lets go, so a lock leaves nothing behind. A waiter may
// then get the lock of that removed file: it holds the lock only if its file is still the one
// at the path, else it tries again on the one there now.
SystemLock::SystemLock(const std::string& name) : m_path("/tmp/" + name + ".lock") {
    for (;;) {
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_fd < 0)
            return;
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat held {}, there {};
        if (::fstat(m_fd, &held) != 0 || ::stat(m_path.c_str(), &there) != 0 || held.st_dev != there.st_dev
            || held.st_ino != there.st_ino) {
            ::close(m_fd);
            continue;
        }
        return;
    }
}

SystemLock::~SystemLock() {
    if (m_fd >= 0) {
        ::unlink(m_path.c_str());
        ::close(m_fd);
    }
}

std::vector<pid_t> processesWhere(const std::function<bool(pid_t, const std::vector<std::string>&)>& match) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::vector<std::string> args;
        std::stringstream split(readText("/proc/" + std::to_string(pid) + "/cmdline"));
        for (std::string arg; std::getline(split, arg, '\0');)
            args.push_back(arg);
        if (match(pid, args))
            found.push_back(pid);
    }
    if (proc)
        ::closedir(proc);
    return found;
}

uid_t processUid(pid_t pid, int which) {
    std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ids(line.substr(4));
            uid_t id[2] = {uid_t(-1), uid_t(-1)};
            ids >> id[0] >> id[1];
            return id[which];
        }
    }
    return uid_t(-1);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

bool makeEmptyFiles(const std::string& folder, int count) {
    for (int i = 0; i < count; ++i) {
        const int fd = ::open((folder + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
    }
    return true;
}

void setMtime(const std::string& path, long long seconds) {
    struct timespec ts[2];
    ts[0].tv_sec = seconds;
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

namespace {

constexpr int kMountAttempts = 4;
// Put before a shell command that runs system tools: a test's fixture may have emptied PATH.
constexpr const char* kSystemTools = "PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH; ";

// The ntfs-3g daemons serving `device`, each as a descriptor that is readable once it has ended.
std::vector<int> fuseDaemonsOf(const std::string& device) {
    std::vector<int> ended;
    for (const pid_t pid : processesWhere([&](pid_t, const std::vector<std::string>& args) {
             return !args.empty() && args[0].find("ntfs-3g") != std::string::npos &&
                    std::find(args.begin(), args.end(), device) != args.end();
         }))
        if (const int fd = int(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0)
            ended.push_back(fd);
    return ended;
}

}  // namespace

LoopMount::LoopMount(const std::string& workDir, const std::string& mkfsCommand, long long sizeMiB,
                     const std::string& mountType, const std::string& mountOptions)
    : m_mountType(mountType), m_mountOptions(mountOptions) {
    static int counter = 0;
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
    m_image = workDir + "/image-" + tag + ".img";
    m_mountPoint = workDir + "/mnt-" + tag;
    const std::string mkfs = mkfsCommand.substr(0, mkfsCommand.find(' '));
    m_missing = true;
    if (!isRoot()) {
        m_error = "needs root for loop devices";
        return;
    }
    for (const std::string& tool : {mkfs, mountType == "ntfs-3g" ? mountType : std::string("mount")})
        if (!haveTool(tool)) {
            m_error = "needs " + tool + " (scripts/setup.sh installs it)";
            return;
        }
    m_missing = false;
    int st = 0;
    std::string output = shOutput("truncate -s " + std::to_string(sizeMiB) + "M " + shQuote(m_image) + " 2>&1 && " +
                                  mkfsCommand + " " + shQuote(m_image) + " 2>&1", &st);
    if (st != 0) {
        m_error = "mkfs failed: " + mkfsCommand + ": " + output;
        return;
    }
    mkdir(m_mountPoint.c_str(), 0755);
    // Each attempt on a device of its own: one that failed may still be held for a moment.
    for (int attempt = 0; attempt < kMountAttempts && !m_ok; ++attempt) {
        m_device = shOutput("losetup -f --show " + shQuote(m_image) + " 2>&1", &st);
        while (!m_device.empty() && (m_device.back() == '\n' || m_device.back() == ' '))
            m_device.pop_back();
        if (st != 0 || m_device.rfind("/dev/", 0) != 0) {
            m_error = "losetup failed: " + m_device;
            m_device.clear();
            continue;
        }
        m_ok = mountDevice();
        if (!m_ok) {
            sh("losetup -d " + shQuote(m_device));
            m_device.clear();
        }
    }
}

bool LoopMount::mountDevice() {
    std::string cmd = "mount";
    if (!m_mountType.empty())
        cmd += " -t " + m_mountType;
    if (!m_mountOptions.empty())
        cmd += " -o " + m_mountOptions;
    int st = 0;
    const std::string output = shOutput(cmd + " " + shQuote(m_device) + " " + shQuote(m_mountPoint) + " 2>&1", &st);
    m_mounted = st == 0;
    if (!m_mounted)
        m_error = "mount failed: " + output;
    return m_mounted;
}

void LoopMount::unmount() {
    if (!m_mounted)
        return;
    m_mounted = false;
    const std::vector<int> daemons = m_mountType == "ntfs-3g" ? fuseDaemonsOf(m_device) : std::vector<int>();
    if (sh("umount " + shQuote(m_mountPoint)) == 0) {
        // The daemon lets go of the device only as it ends, after the mount is gone.
        for (const int fd : daemons) {
            pollfd ended{fd, POLLIN, 0};
            while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
            }
        }
    } else {
        sh("umount -l " + shQuote(m_mountPoint));
    }
    for (const int fd : daemons)
        ::close(fd);
}

bool LoopMount::remount() {
    unmount();
    for (int attempt = 0; attempt < kMountAttempts && !m_mounted; ++attempt)
        mountDevice();
    m_ok = m_mounted;
    return m_ok;
}

LoopMount::~LoopMount() {
    unmount();
    if (!m_device.empty())
        sh("losetup -d " + shQuote(m_device));
    if (!m_image.empty())
        unlink(m_image.c_str());
    rmdir(m_mountPoint.c_str());
}

Mounts::~Mounts() {
    for (auto it = m_points.rbegin(); it != m_points.rend(); ++it)
        sh(kSystemTools + ("umount " + shQuote(*it)) + " 2>/dev/null || umount -l " + shQuote(*it));
}

bool Mounts::mount(const std::string& args, const std::string& point) {
    if (sh(kSystemTools + ("mount " + args) + " " + shQuote(point)) != 0)
        return false;
    m_points.push_back(point);
    return true;
}

DeadFuseMount::DeadFuseMount(const std::string& point, bool allowOther)
    : m_server(std::make_unique<FuseServer>(std::vector<FuseEntry>{})) {
    // Nothing is read, not even the kernel's first request (INIT): every call waits.
    m_server->stopReading();
    m_server->setAllowOther(allowOther);
    m_ok = m_server->mount(point);
    m_error = m_server->error();
}

int threadsWaitingOnFuse() {
    int waiting = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const std::string wchan = readText(task.path().string() + "/wchan");
        waiting += wchan.rfind("fuse_", 0) == 0 || wchan == "request_wait_answer";
    }
    return waiting;
}

MovingWatchClock::MovingWatchClock(std::chrono::milliseconds step)
    : m_watch(std::make_unique<svl::mountwatch_detail::ManualWatch>(svl::readMountInfo())) {
    m_thread = std::thread([this, step] {
        int seen = 0;
        while (m_moving) {
            const int waiting = threadsWaitingOnFuse();
            if (waiting > seen) {
                m_watch->tick();
                m_watch->advance(step);
                m_watch->tick();
            }
            seen = waiting;
            std::this_thread::yield();
        }
    });
}

MovingWatchClock::~MovingWatchClock() {
    m_moving = false;
    m_thread.join();
}

void DelayedAction::start(std::chrono::milliseconds delay, std::function<void()> action) {
    if (m_thread.joinable())
        return;
    m_thread = std::thread([this, delay, action = std::move(action)] {
        std::unique_lock lock(m_mutex);
        if (!m_ending.wait_for(lock, delay, [this] { return m_ended; }))
            action();
    });
}

void DelayedAction::cancel() {
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_ending.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void DeadFuseMount::abortAfter(std::chrono::milliseconds delay) {
    m_abort.start(delay, [this] {
        m_aborted = true;
        m_server->abort();
    });
}

DeadFuseMount::~DeadFuseMount() {
    m_abort.cancel();
    m_server.reset();  // aborts the connection, then detaches the mount
}

StoppedFuseMount::StoppedFuseMount(const std::string& workDir)
    : m_volume(workDir, "mkntfs -F -Q -q", 16, "ntfs-3g") {
    if (!m_volume.ok()) {
        m_error = haveTool("ntfs-3g") ? "ntfs-3g mount: " + m_volume.error() : "needs ntfs-3g";
        return;
    }
    const std::string device = m_volume.device();
    const std::vector<pid_t> daemons = processesWhere([&](pid_t, const std::vector<std::string>& args) {
        return !args.empty() && args[0].find("ntfs-3g") != std::string::npos &&
               std::find(args.begin(), args.end(), device) != args.end();
    });
    if (daemons.size() != 1) {
        m_error = "the ntfs-3g daemon of " + device + " was not found";
        return;
    }
    m_daemon = daemons[0];
    m_ok = true;
}

void StoppedFuseMount::stop(std::chrono::milliseconds resumeAfter) {
    if (!m_ok || m_resumer > 0)
        return;
    ::kill(m_daemon, SIGSTOP);
    // Resumed by a process of its own, not by this one: a test killed meanwhile would leave
    // it stopped for good, and every later look at the mount table's mounts held. It resumes
    // the daemon early when this process ends.
    const std::string pid = std::to_string(m_daemon);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", double(resumeAfter.count()) / 1000);
    m_resumer = std::atoi(shOutput(std::string("setsid sh -c 'timeout ") + seconds + " tail --pid=" +
                                   std::to_string(::getpid()) + " -f /dev/null; grep -qs ntfs-3g /proc/" + pid +
                                   "/cmdline && kill -CONT " + pid + "' </dev/null >/dev/null 2>&1 & echo $!")
                              .c_str());
}

StoppedFuseMount::~StoppedFuseMount() {
    if (m_resumer > 0)
        ::kill(m_resumer, SIGKILL);
    if (m_daemon > 0)
        ::kill(m_daemon, SIGCONT);
}

// The account's group is its own, numbered apart from its user id, so that a test that mixes
// the two ids up fails. An account an older run made with uid = gid is made again.
static bool ensureTestUser() {
    const auto apart = [] {
        const passwd* pw = getpwnam("hmtest");
        return pw && pw->pw_uid != pw->pw_gid;
    };
    if (apart() || !isRoot())
        return getpwnam("hmtest") != nullptr;
    SystemLock lock(kAccountsLock);
    if (!apart())
        sh(std::string(kSystemTools) + "{ userdel -f hmtest; groupdel hmtest; useradd -M -N -s /bin/sh hmtest && g=$(($(id -u hmtest) + 1)) && "
           "while getent group $g; do g=$((g + 1)); done && groupadd -g $g hmtest && usermod -g hmtest hmtest; "
           "} >/dev/null 2>&1");
    return apart();
}

uid_t testUserUid() {
    if (!ensureTestUser())
        return uid_t(-1);
    return getpwnam("hmtest")->pw_uid;
}

gid_t testUserGid() {
    if (!ensureTestUser())
        return gid_t(-1);
    return getpwnam("hmtest")->pw_gid;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

namespace {

long entriesIn(const char* folder) {
    long count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

}  // namespace

long openDescriptors() { return entriesIn("/proc/self/fd") - 1; }  // less the listing's own

long runningThreads() { return entriesIn("/proc/self/task"); }

FileLimit::FileLimit(unsigned long soft) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    m_before[0] = limit.rlim_cur;
    m_before[1] = limit.rlim_max;
    const rlimit wanted{soft, std::max<rlim_t>(soft, limit.rlim_max)};
    m_ok = ::setrlimit(RLIMIT_NOFILE, &wanted) == 0;
}

FileLimit::~FileLimit() {
    if (!m_ok)
        return;
    const rlimit before{m_before[0], m_before[1]};
    ::setrlimit(RLIMIT_NOFILE, &before);
}

int runAsTestUser(const std::function<int()>& fn) {
    const uid_t uid = testUserUid();
    const gid_t gid = testUserGid();
    if (uid == uid_t(-1) || !isRoot())
        return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(255);
        // Only the forking thread goes on here: a lock another thread held at the fork (the
        // sanitizer's allocator has no fork handler) would hold the child for ever. It ends
        // instead, and its test fails rather than hangs. `fn` may set an alarm of its own.
        ::alarm(300);
        int rc = fn();
        fflush(nullptr);
        _exit(rc & 0xff);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    if (!WIFEXITED(st) || WEXITSTATUS(st) == 255)
        return -1;
    return WEXITSTATUS(st);
}

std::string sanitizerOptions(bool leakCheck) {
    std::string options;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        std::string text = value ? value : "";
        if (!leakCheck && std::strcmp(name, "ASAN_OPTIONS") == 0)
            text += text.empty() ? "detect_leaks=0" : ":detect_leaks=0";
        if (!text.empty())
            options += std::string(name) + "=" + shQuote(text) + " ";
    }
    return options;
}

std::string builtProgram() {
    const char* dir = std::getenv("HM_BINARY_DIR");
    if (!dir)
        return {};
    const std::string program = std::string(dir) + "/hollowmere";
    return access(program.c_str(), X_OK) == 0 ? program : std::string();
}

bool limitAddressSpaceTo(unsigned long long extraMiB) {
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long vmKiB = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            vmKiB = std::stoull(line.substr(7));
    const rlim_t bytes = rlim_t(vmKiB + extraMiB * 1024) * 1024;
    const rlimit limit{bytes, bytes};
    return vmKiB != 0 && setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace hmtest
