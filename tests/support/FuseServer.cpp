/*
 * Serves a fixed, read-only file tree over /dev/fuse for tests, and lets a test fail, withhold or
 * delay answers and count the requests it gets. The constructor turns the FuseEntry list into
 * m_nodes, where a node's id is its index plus one and the root comes first. mount() opens the
 * device, mounts it, starts the reader and timer threads and waits until INIT is answered.
 * readLoop() passes each request to handle(), which counts it, picks the first matching rule,
 * builds the answer with answerFor() and then writes it, holds it in m_held or schedules it on the
 * timer. m_mutex guards rules, settings, held and timed answers and the stop flags, while
 * m_fdMutex keeps abort() from closing the device during a write.
 */
#include "tests/support/FuseServer.h"

#include "tests/support/FolderRelease.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hmtest {

namespace {

// Told to the kernel in the INIT answer; readLoop sizes its buffer from it.
constexpr std::uint32_t kMaxWrite = 128 * 1024;
constexpr std::uint64_t kTime = 1700000000;  // every node's times: 2023-11-14
constexpr int kStatx = 52;                    // FUSE_STATX, newer than this header

// Sorts opcodes into the categories used by the counters and by rules. STATX counts as Getattr and
// READDIRPLUS as Readdir. Anything unlisted gives Any, which only rules for Any match.
FuseOp opOf(std::uint32_t opcode) {
    switch (opcode) {
    case FUSE_LOOKUP: return FuseOp::Lookup;
    case FUSE_GETATTR:
    case kStatx: return FuseOp::Getattr;
    case FUSE_OPENDIR: return FuseOp::Opendir;
    case FUSE_READDIR:
    case FUSE_READDIRPLUS: return FuseOp::Readdir;
    case FUSE_OPEN: return FuseOp::Open;
    case FUSE_READ: return FuseOp::Read;
    case FUSE_STATFS: return FuseOp::Statfs;
    case FUSE_READLINK: return FuseOp::Readlink;
    default: return FuseOp::Any;
    }
}

template <typename T>
T bodyAs(const char* body, std::size_t size) {
    // Zero-filled first and then given at most `size` bytes, so a body shorter than T leaves its
    // last fields zero instead of reading past the request.
    T value{};
    std::memcpy(&value, body, std::min(size, sizeof value));
    return value;
}

// Header plus optional payload. The header's length covers both, and the error is stored negated,
// as the protocol wants, so ENOENT goes out as -ENOENT with no payload.
std::vector<char> reply(std::uint64_t unique, int error, const void* data = nullptr, std::size_t size = 0) {
    std::vector<char> out(sizeof(fuse_out_header) + size);
    const fuse_out_header header{static_cast<std::uint32_t>(out.size()), -error, unique};
    std::memcpy(out.data(), &header, sizeof header);
    if (size)
        std::memcpy(out.data() + sizeof header, data, size);
    return out;
}

template <typename T>
std::vector<char> replyWith(std::uint64_t unique, const T& value) {
    return reply(unique, 0, &value, sizeof value);
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescapeMountinfo(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape is a backslash and three octal digits: "a\040b" gives strtol("040", 8) = 32, a
        // space, and the result "a b".
        if (s[i] == '\\' && i + 3 < s.size()) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The number of the fuse connection mounted at `point` (its device's minor), read from the mount
// table so that nothing asks the mount itself; 0 when not found.
unsigned connectionOf(const std::string& point, const std::string& type) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    unsigned found = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        // Only the first five fields are read: the third is "major:minor" and the fifth is the
        // mount point. The file system type comes after the " - " separator.
        fields >> id >> parent >> device >> root >> mountPoint;
        const std::size_t colon = device.find(':');
        // The mount point is unescaped before comparing, because `point` comes from realpath in
        // its raw form.
        if (colon != std::string::npos && unescapeMountinfo(mountPoint) == point &&
            line.find(" - " + type + " ") != std::string::npos)
            found = static_cast<unsigned>(std::strtoul(device.c_str() + colon + 1, nullptr, 10));
    }
    return found;  // the last one: mounts stacked on the same point come later
}

}  // namespace

// `body` points into the reader's buffer, so a Request is valid only while handle() runs.
struct FuseServer::Request {
    fuse_in_header header;
    const char* body;
    std::size_t size;
};

// Each entry's path is split on '/', skipping empty parts, so "/a//b" and "a/b" name the same
// node. A missing part becomes a new node, given the next id with its parent's byName and children
// updated. For example, "a/b" on an empty tree makes node 2 "a" under the root and node 3 "a/b"
// under node 2.
FuseServer::FuseServer(std::vector<FuseEntry> tree) {
    Node root;
    root.mode = 0755;
    m_nodes.push_back(root);
    for (const FuseEntry& entry : tree) {
        std::uint64_t at = FUSE_ROOT_ID;
        std::string path;
        std::istringstream parts(entry.path);
        std::string name;
        while (std::getline(parts, name, '/')) {
            if (name.empty())
                continue;
            // Stored without a leading slash, the same form handle() builds for rule matching.
            path += (path.empty() ? "" : "/") + name;
            const auto it = m_nodes[at - 1].byName.find(name);
            if (it != m_nodes[at - 1].byName.end()) {
                at = it->second;
                continue;
            }
            Node child;
            child.path = path;
            child.name = name;
            child.mode = 0755;
            child.parent = at;
            m_nodes.push_back(child);
            const std::uint64_t id = m_nodes.size();
            m_nodes[at - 1].byName[name] = id;
            m_nodes[at - 1].children.push_back(id);
            at = id;
        }
        Node& n = m_nodes[at - 1];
        // The root keeps its kind. An entry naming the root, such as "" or "/", sets only its
        // size, target and mode.
        if (at != FUSE_ROOT_ID)
            n.kind = entry.kind;
        n.size = entry.size;
        n.target = entry.target;
        // A mode of 0 falls back by kind: 0755 for folders, 0644 for files and 0777 otherwise.
        n.mode = entry.mode ? entry.mode
                            : (n.kind == FuseEntry::Kind::Folder ? 0755 : n.kind == FuseEntry::Kind::File ? 0644 : 0777);
    }
}

// abort() joins both threads and ends the connection before the lazy unmount and before the
// eventfd the reader polls is closed.
FuseServer::~FuseServer() {
    abort();
    if (m_mounted)
        ::umount2(m_point.c_str(), MNT_DETACH);
    if (m_wake >= 0)
        ::close(m_wake);
}

void FuseServer::setAllowOther(bool allow) { m_allowOther = allow; }
void FuseServer::setSubtype(const std::string& subtype) { m_subtype = subtype; }

bool FuseServer::mount(const std::string& point) {
    // A server mounts at most once, and never again after abort().
    if (m_fd >= 0 || m_aborted) {
        m_error = "the server was mounted already";
        return false;
    }
    m_point = point;
    if (::geteuid() != 0) {
        m_error = "needs root to mount a FUSE file system";
        return false;
    }
    // An existing folder is used as it is.
    if (::mkdir(point.c_str(), 0755) != 0 && errno != EEXIST) {
        m_error = "cannot create " + point + ": " + std::strerror(errno);
        return false;
    }
    char real[PATH_MAX];
    if (!::realpath(point.c_str(), real)) {
        m_error = "cannot resolve " + point + ": " + std::strerror(errno);
        return false;
    }
    // Non-blocking: the reader polls, so that stopReading() and teardown never wait for a request.
    m_fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fd < 0 || m_wake < 0) {
        m_error = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return false;
    }
    // The device is handed over by its descriptor number. rootmode is S_IFDIR in octal, and
    // default_permissions makes the kernel check the modes the server reports.
    const std::string options = "fd=" + std::to_string(m_fd) + ",rootmode=40000,user_id=0,group_id=0" +
                                (m_allowOther ? ",allow_other" : "") + ",default_permissions";
    // The type "fuse.<subtype>" is what connectionOf here and abortFuseConnectionsBelow look for.
    if (::mount(m_source.c_str(), real, ("fuse." + m_subtype).c_str(), MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        m_error = std::string("cannot mount a FUSE file system: ") + std::strerror(errno);
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_mounted = true;
    // Looked up only once the mount exists. It is 0 when not found, and abortFuseConnection then
    // does nothing.
    m_connection = connectionOf(real, "fuse." + m_subtype);
    m_reader = std::thread([this] { readLoop(); });
    m_timer = std::thread([this] { timerLoop(); });
    // Else a stopReading() right after this would race the reader for INIT: the kernel holds
    // calls until INIT is answered and fails them with ENOTCONN at teardown, but ends a call
    // it has queued with ECONNABORTED. The bound only keeps a broken kernel from hanging a test.
    std::unique_lock lock(m_mutex);
    // When reading was stopped meanwhile, INIT would not be read, so there is no wait. On timeout
    // the mount and both threads stay until abort() or the destructor.
    if (!m_stopped && !m_initDone.wait_for(lock, std::chrono::seconds(60), [this] { return m_initAnswered; })) {
        m_error = "the kernel's first request (INIT) was not answered";
        return false;
    }
    return true;
}

// Rules are tried in the order they were added, and the first match wins.
void FuseServer::addRule(FuseRule rule) {
    std::lock_guard lock(m_mutex);
    m_rules.push_back(std::move(rule));
}

void FuseServer::clearRules() {
    std::lock_guard lock(m_mutex);
    m_rules.clear();
}

// Applies to every answer that is not withheld, error replies from Fail rules included.
void FuseServer::setAnswerDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_mutex);
    m_delay = delay;
}

// A value of 0 or less puts no limit on entries per READDIR answer; the kernel's buffer size still
// does.
void FuseServer::setReaddirChunk(int entries) {
    std::lock_guard lock(m_mutex);
    m_chunk = entries;
}

void FuseServer::setUntypedListing(bool untyped) {
    std::lock_guard lock(m_mutex);
    m_untyped = untyped;
}

void FuseServer::stopReading() {
    std::lock_guard lock(m_mutex);  // the reader reads under it: once this returns, no read happens
    m_stopped = true;
}

void FuseServer::resumeReading() {
    {
        std::lock_guard lock(m_mutex);
        m_stopped = false;
    }
    // Makes the reader poll again, this time with the device included.
    wake();
}

void FuseServer::failWithheld(int error) { answerWithheld(error, false); }

void FuseServer::failWithheldAfter(std::chrono::milliseconds delay, int error) {
    // Scheduled on the timer thread, so it answers whatever is held when it runs, not when it was
    // called.
    schedule(delay, [this, error] { answerWithheld(error, false); });
}

// Sends the answers that were built when the requests arrived.
void FuseServer::releaseWithheld() { answerWithheld(0, true); }

int FuseServer::withheldCount() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_held.size());
}

// The counters are atomic and read without the lock.
int FuseServer::requestsSeen(FuseOp op) const { return m_seen[static_cast<int>(op)].load(); }

// Keyed by the pid field of each request's header, counted in handle().
int FuseServer::requestsFrom(pid_t tid) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_callers.find(tid);
    return found == m_callers.end() ? 0 : found->second;
}

// Runs once, under m_abortMutex. The control file ends the connection first, so no thread waits in
// the kernel. The threads are then joined, and the device is closed under the exclusive lock that
// writers wait on. Dropped held and timed answers are never sent, because the timer has ended.
void FuseServer::abort() {
    std::lock_guard guard(m_abortMutex);
    if (m_aborted)
        return;
    m_aborted = true;
    // The control file ends the connection even while a forked child holds a copy of the device.
    if (m_mounted)
        abortFuseConnection(m_connection);
    stopThreads();
    {
        std::unique_lock lock(m_fdMutex);
        if (m_fd >= 0)
            ::close(m_fd);  // the last handle of the device: this too aborts the connection
        m_fd = -1;
    }
    std::lock_guard lock(m_mutex);
    m_held.clear();
    m_timed.clear();
}

// m_ending is set under m_mutex, so both loops see it at their next check. The timer is notified
// and the reader woken before joining.
void FuseServer::stopThreads() {
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_timerWake.notify_all();
    wake();
    if (m_reader.joinable())
        m_reader.join();
    if (m_timer.joinable())
        m_timer.join();
}

// Adds 1 to the eventfd counter; the reader drains it with one read.
void FuseServer::wake() {
    if (m_wake >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }
}

void FuseServer::readLoop() {
    // Room for the largest request the kernel may send (a write of max_write bytes).
    std::vector<char> buffer(kMaxWrite + 64 * 1024);
    // Set on ENODEV, once the connection has ended.
    bool gone = false;  // the connection ended: only a wake-up matters now
    for (;;) {
        bool stopped;
        {
            std::lock_guard lock(m_mutex);
            if (m_ending)
                return;
            stopped = m_stopped;
        }
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_fd, POLLIN, 0}};
        // While stopped or gone only the eventfd is polled, so a readable device does not make the
        // loop spin. A poll error just retries.
        if (::poll(fds, stopped || gone ? 1 : 2, -1) < 0)
            continue;
        if (fds[0].revents) {
            std::uint64_t count;
            (void)!::read(m_wake, &count, sizeof count);
        }
        if (stopped || gone || !fds[1].revents)
            continue;
        ssize_t got;
        {
            // The read happens under the lock with m_stopped checked again, which is what lets
            // stopReading() promise no later read. O_NONBLOCK keeps the read from blocking while
            // holding the lock.
            std::lock_guard lock(m_mutex);
            if (m_ending)
                return;
            if (m_stopped)
                continue;
            got = ::read(m_fd, buffer.data(), buffer.size());
        }
        if (got < 0) {
            gone = errno == ENODEV;  // otherwise EAGAIN (another took it), EINTR or ENOENT (interrupted)
            continue;
        }
        // Runs outside the lock; handle() takes m_mutex itself.
        handle(buffer.data(), static_cast<std::size_t>(got));
    }
}

// m_timed is kept as a heap under std::greater, and its front is taken as the next task due. The
// loop sleeps on m_timerWake until that time or until notified.
void FuseServer::timerLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_ending)
            return;
        if (m_timed.empty()) {
            m_timerWake.wait(lock);
            continue;
        }
        const auto due = m_timed.front().due;
        if (std::chrono::steady_clock::now() < due) {
            m_timerWake.wait_until(lock, due);
            continue;
        }
        std::pop_heap(m_timed.begin(), m_timed.end(), std::greater<>());
        std::function<void()> task = std::move(m_timed.back().task);
        m_timed.pop_back();
        // The task runs unlocked because it may take m_mutex itself, as answerWithheld does.
        lock.unlock();
        task();
        lock.lock();
    }
}

void FuseServer::schedule(std::chrono::steady_clock::duration after, std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        // After stopThreads() has begun, new tasks are dropped.
        if (m_ending)
            return;
        m_timed.push_back({std::chrono::steady_clock::now() + after, m_timedOrder++, std::move(task)});
        std::push_heap(m_timed.begin(), m_timed.end(), std::greater<>());
    }
    m_timerWake.notify_all();
}

void FuseServer::write(const std::vector<char>& reply) {
    // Shared, so answers from the reader and the timer can be written at once, while abort's
    // exclusive lock waits for them.
    std::shared_lock lock(m_fdMutex);
    if (m_fd >= 0)
        (void)!::write(m_fd, reply.data(), reply.size());  // fails only when the caller or the connection is gone
}

void FuseServer::answerWithheld(int error, bool asIfAnswered) {
    std::vector<Held> held;
    {
        std::lock_guard lock(m_mutex);
        // Takes every held answer in one swap; requests withheld after this wait for the next
        // call.
        held.swap(m_held);
    }
    for (const Held& h : held)
        write(asIfAnswered ? h.answer : reply(h.unique, error));
}

const FuseServer::Node* FuseServer::node(std::uint64_t id) const {
    // Ids run from 1 to m_nodes.size(); 0 or anything beyond gives null.
    return id >= 1 && id <= m_nodes.size() ? &m_nodes[id - 1] : nullptr;
}

void FuseServer::handle(const char* data, std::size_t size) {
    if (size < sizeof(fuse_in_header))
        return;
    Request request{bodyAs<fuse_in_header>(data, size), data + sizeof(fuse_in_header), size - sizeof(fuse_in_header)};
    const std::uint32_t opcode = request.header.opcode;
    if (opcode == FUSE_INIT) {
        const auto in = bodyAs<fuse_init_in>(request.body, request.size);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        // Agrees on the lower of the two minor versions.
        out.minor = std::min<std::uint32_t>(in.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = in.max_readahead;
        // Lookups and listings of one folder may run at once (else the kernel serialises them).
        out.flags = in.flags & FUSE_PARALLEL_DIROPS;
        out.max_write = kMaxWrite;
        out.time_gran = 1;
        // A different major version gets EPROTO. m_initAnswered is set either way, so mount()
        // stops waiting.
        write(in.major == FUSE_KERNEL_VERSION ? replyWith(request.header.unique, out)
                                              : reply(request.header.unique, EPROTO));
        {
            std::lock_guard lock(m_mutex);
            m_initAnswered = true;
        }
        m_initDone.notify_all();
        return;
    }
    // Counts every request after INIT, FORGET and INTERRUPT included.
    m_seen[static_cast<int>(FuseOp::Any)]++;
    if (opcode == FUSE_FORGET || opcode == FUSE_BATCH_FORGET || opcode == FUSE_INTERRUPT)
        return;  // no answer; an interrupted request is answered (or held) as it would have been
    const FuseOp op = opOf(opcode);
    if (op != FuseOp::Any)
        m_seen[static_cast<int>(op)]++;

    std::string path = "\n";  // of an unknown node: only "*" matches
    if (const Node* n = node(request.header.nodeid))
        path = n->path;
    // A LOOKUP is matched by the path of the name looked up, not by that of its folder. The name
    // is NUL-terminated in the body, and strnlen keeps it within the request. Below the root the
    // path is just the name.
    if (opcode == FUSE_LOOKUP && path != "\n") {
        const std::string name(request.body, strnlen(request.body, request.size));
        path = path.empty() ? name : path + "/" + name;
    }
    FuseAction action = FuseAction::Answer;
    int error = 0;
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(m_mutex);
        ++m_callers[pid_t(request.header.pid)];
        for (const FuseRule& rule : m_rules)
            if ((rule.op == op || rule.op == FuseOp::Any) && (rule.path == "*" || rule.path == path)) {
                action = rule.action;
                error = rule.error;
                break;
            }
        delay = m_delay;
    }
    // Withhold still builds the full answer, so releaseWithheld can later send it as if answered
    // at once.
    std::vector<char> answer =
        action == FuseAction::Fail ? reply(request.header.unique, error) : answerFor(request);
    if (action == FuseAction::Withhold) {
        std::lock_guard lock(m_mutex);
        m_held.push_back({request.header.unique, std::move(answer)});
    } else if (delay.count() > 0) {
        // The answer is moved into the task, which writes it when the timer runs it.
        schedule(delay, [this, answer = std::move(answer)] { write(answer); });
    } else {
        write(answer);
    }
}

std::vector<char> FuseServer::answerFor(const Request& request) {
    const std::uint64_t unique = request.header.unique;
    const Node* n = node(request.header.nodeid);
    const auto attrOf = [this](const Node& node) {
        fuse_attr attr{};
        // The inode number is the node's index plus one, which equals its node id.
        attr.ino = static_cast<std::uint64_t>(&node - m_nodes.data()) + 1;
        attr.mode = node.mode & 07777;
        if (node.kind == FuseEntry::Kind::Folder) {
            attr.mode |= S_IFDIR;
            attr.size = 4096;
            // 2 plus the subfolders: a folder holding two folders and a file gets 4.
            attr.nlink = 2 + static_cast<std::uint32_t>(std::count_if(
                                 node.children.begin(), node.children.end(),
                                 [this](std::uint64_t c) { return m_nodes[c - 1].kind == FuseEntry::Kind::Folder; }));
        } else if (node.kind == FuseEntry::Kind::File) {
            attr.mode |= S_IFREG;
            attr.size = node.size;
            attr.nlink = 1;
        } else {
            attr.mode |= S_IFLNK;
            attr.size = node.target.size();
            attr.nlink = 1;
        }
        // In 512-byte units, rounded up to whole 4096-byte blocks: a size of 5000 gives (5000 +
        // 4095) / 4096 = 2 blocks, times 8 = 16.
        attr.blocks = node.kind == FuseEntry::Kind::Link ? 0 : (attr.size + 4095) / 4096 * 8;
        attr.atime = attr.mtime = attr.ctime = kTime;
        attr.blksize = 4096;
        return attr;
    };
    switch (request.header.opcode) {
    case FUSE_LOOKUP: {
        if (!n)
            return reply(unique, ENOENT);
        if (n->kind != FuseEntry::Kind::Folder)
            return reply(unique, ENOTDIR);
        const auto it = n->byName.find(std::string(request.body, strnlen(request.body, request.size)));
        if (it == n->byName.end())
            return reply(unique, ENOENT);
        fuse_entry_out out{};  // timeouts 0: the kernel asks again at every touch
        out.nodeid = it->second;
        out.attr = attrOf(m_nodes[it->second - 1]);
        return replyWith(unique, out);
    }
    case FUSE_GETATTR: {
        if (!n)
            return reply(unique, ENOENT);
        fuse_attr_out out{};
        out.attr = attrOf(*n);
        return replyWith(unique, out);
    }
    case kStatx:
        return reply(unique, ENOSYS);  // the kernel falls back to GETATTR
    case FUSE_OPENDIR:
    case FUSE_OPEN: {
        if (!n)
            return reply(unique, ENOENT);
        const auto in = bodyAs<fuse_open_in>(request.body, request.size);
        // An open for writing or for reading and writing gets EROFS.
        if (request.header.opcode == FUSE_OPEN && (in.flags & O_ACCMODE) != O_RDONLY)
            return reply(unique, EROFS);
        fuse_open_out out{};
        out.fh = request.header.nodeid;
        return replyWith(unique, out);
    }
    case FUSE_READDIR: {
        if (!n || n->kind != FuseEntry::Kind::Folder)
            return reply(unique, ENOTDIR);
        const auto in = bodyAs<fuse_read_in>(request.body, request.size);
        int chunk;
        bool untyped;
        {
            std::lock_guard lock(m_mutex);
            chunk = m_chunk;
            untyped = m_untyped;
        }
        std::vector<char> out;
        int entries = 0;
        // Offset 0 is ".", 1 is "..", and offset i from 2 on is children[i - 2]. Each record's off
        // is i + 1, where the next call resumes. For a folder of three children with a chunk of 2,
        // the first call sends "." and ".."; the next, at offset 2, sends the first two children.
        for (std::uint64_t i = in.offset; i < n->children.size() + 2 && (chunk <= 0 || entries < chunk); ++i) {
            const std::uint64_t id = i == 0 ? request.header.nodeid : i == 1 ? n->parent : n->children[i - 2];
            const std::string name = i == 0 ? "." : i == 1 ? ".." : m_nodes[id - 1].name;
            const std::size_t record = FUSE_REC_ALIGN(FUSE_NAME_OFFSET + name.size());
            // Stops at the first record that would not fit in the size the kernel asked for.
            if (out.size() + record > in.size)
                break;
            fuse_dirent dirent{};
            dirent.ino = id;
            dirent.off = i + 1;
            dirent.namelen = static_cast<std::uint32_t>(name.size());
            // S_IFMT >> 12 gives the dirent type codes. Untyped listings send 0, leaving callers
            // to ask for attributes.
            dirent.type = untyped ? 0 : (attrOf(m_nodes[id - 1]).mode & S_IFMT) >> 12;
            const std::size_t at = out.size();
            out.resize(at + record, 0);
            // The name follows the fixed part. The padding up to the aligned record size is left
            // as the zeros from resize.
            std::memcpy(out.data() + at, &dirent, FUSE_NAME_OFFSET);
            std::memcpy(out.data() + at + FUSE_NAME_OFFSET, name.data(), name.size());
            ++entries;
        }
        return reply(unique, 0, out.data(), out.size());
    }
    case FUSE_READ: {
        if (!n || n->kind != FuseEntry::Kind::File)
            return reply(unique, EISDIR);
        const auto in = bodyAs<fuse_read_in>(request.body, request.size);
        // Contents are zeros: size 10 read at offset 4 for 4096 bytes gives 6 bytes, and an offset
        // at or past the end gives an empty reply.
        const std::uint64_t left = in.offset < n->size ? n->size - in.offset : 0;
        const std::vector<char> zeros(std::min<std::uint64_t>(left, in.size), 0);
        return reply(unique, 0, zeros.data(), zeros.size());
    }
    case FUSE_READLINK:
        if (!n || n->kind != FuseEntry::Kind::Link)
            return reply(unique, EINVAL);
        return reply(unique, 0, n->target.data(), n->target.size());
    case FUSE_STATFS: {
        fuse_statfs_out out{};
        // Fixed figures: 2^20 blocks of 4096 bytes, half of them free.
        out.st.blocks = 1 << 20;
        out.st.bfree = out.st.bavail = 1 << 19;
        out.st.files = 1 << 16;
        out.st.ffree = 1 << 15;
        out.st.bsize = out.st.frsize = 4096;
        out.st.namelen = 255;
        return replyWith(unique, out);
    }
    // Accepted with no effect; nothing in the tree changes.
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FLUSH:
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
    case FUSE_ACCESS:
        return reply(unique, 0);
    // Every change to the tree is refused.
    case FUSE_SETATTR:
    case FUSE_MKNOD:
    case FUSE_MKDIR:
    case FUSE_UNLINK:
    case FUSE_RMDIR:
    case FUSE_RENAME:
    case FUSE_RENAME2:
    case FUSE_LINK:
    case FUSE_SYMLINK:
    case FUSE_CREATE:
    case FUSE_WRITE:
    case FUSE_FALLOCATE:
    case FUSE_SETXATTR:
    case FUSE_REMOVEXATTR:
    case FUSE_TMPFILE:
    case FUSE_COPY_FILE_RANGE:
        return reply(unique, EROFS);
    default:
        return reply(unique, ENOSYS);  // xattrs, locks, ioctl, poll...: the kernel stops asking
    }
}

}  // namespace hmtest
