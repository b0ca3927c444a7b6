// Scan benchmark: entries per second and peak memory of svl::scanSingle with each read method
// and thread count, against GNU du, gdu, ncdu and a minimal reference walker, on a generated
// tree of at least 500,000 entries with a warm cache; then, on that tree and on a deep one
// (50,000 folders of 10 files, each folder's parent one of the 200 made just before it, so
// paths run to about 1.7 KB), the default scan against the reference walker in interleaved
// rounds: the median of the round-by-round ratios stays usable on a busy machine, where the
// best of a few runs does not. Every run is measured in a child process so that its peak RSS
// is its own.
//
//   bench_scan_bench [--tree PATH] [--deep-tree PATH] [--entries N] [--runs R] [--rounds R]
//                    [--rounds-only] [--compare OTHER_BENCH] [--reference-threads N]
//                    [--before-each COMMAND] [--rotational N]
//       --rounds-only     leave out the table (and the programs it runs), only the rounds
//       --compare         also run OTHER_BENCH --scan-only in every round (another build of
//                         this program, for a before and after from one run)
//       --before-each     a shell command run before every measured run of the rounds (for
//                         example one that remounts the file system the trees lie on: cold cache)
//       --rotational      the scans' spinning-disk mode in the rounds: 1 yes, 0 no, -1 detect
//                         (the default; a virtual disk may call itself spinning)
//   bench_scan_bench --scan-only FOLDER [ROTATIONAL [THREADS]]
//                                           scan FOLDER with default options (the spinning-disk
//                                           mode and thread count as given), print the figures
//   bench_scan_bench --chains [LEVELS...] [--work FOLDER]
//                                           make chains of one-letter folders (default 10,000,
//                                           30,000 and 100,000 levels) under FOLDER (default /tmp)
//                                           and print the scan's time beside du -s on each
//   bench_scan_bench --side-by-side CHAINS LEVELS [--work FOLDER] [--nofile N] [--keep]
//                    [--mount-at N [--fuse]] [--runs R]
//                                           make CHAINS chains of LEVELS folders side by side
//                                           (names of 1 to 255 bytes, a file at each bottom)
//                                           under FOLDER (default /tmp), print the scan's time
//                                           beside du -s and check the tree whole against find
//                                           and du; --nofile: the scan's RLIMIT_NOFILE; --keep:
//                                           leave the chains (made again only when missing);
//                                           --mount-at (root): the chains on a tmpfs, scanned as
//                                           the program does without and with a small tmpfs (or,
//                                           with --fuse, a FUSE mount that never answers) mounted
//                                           N levels down the first chain, in a mount namespace
//                                           of the bench's own, so nothing stays mounted after it
//   bench_scan_bench --reference-only FOLDER [THREADS]
//                                           walk FOLDER with the reference walker (8 threads)
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/reference_walker.h"
#include "core/scan/ScanDriver.h"
#include "core/tree/ScanTree.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Measurement {
    double seconds = 0;
    double cpuSeconds = 0;  // user + system time of the child and its threads
    long peakRssKiB = 0;
    bool ok = false;
};

// Runs `body` in a child process; its exit status 0 means success.
Measurement measureChild(const std::function<int()>& body) {
    fflush(nullptr);
    const auto t = Clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        return {};
    if (pid == 0)
        _exit(body());
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid)
        return {};
    Measurement m;
    m.seconds = std::chrono::duration<double>(Clock::now() - t).count();
    m.peakRssKiB = ru.ru_maxrss;
    m.cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

// Runs a program with its output thrown away.
Measurement measureProgram(const std::vector<std::string>& argv) {
    return measureChild([&] {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        return 127;
    });
}

bool haveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// ---- the generated tree -----------------------------------------------------------------

// Empties `root` for a new tree, but only a folder this bench made (it carries the marker) or
// one that is missing or empty: a mistyped --tree must never cost someone's folder.
bool clearBenchFolder(const std::string& root) {
    DIR* dir = opendir(root.c_str());
    if (dir) {
        bool empty = true;
        while (const dirent* d = readdir(dir))
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                empty = false;
        closedir(dir);
        if (!empty && access((root + "/.hm-bench-tree").c_str(), F_OK) != 0) {
            std::fprintf(stderr, "%s holds files this bench did not make; name an empty or new folder\n",
                         root.c_str());
            return false;
        }
    }
    return std::system(("rm -rf '" + root + "' && mkdir -p '" + root + "'").c_str()) == 0;
}

// Folders with 0-40 files each and 0-5 subfolders, one large folder (12,000 entries, which
// the scanner examines with extra threads) among every 4,000, file sizes from a few bytes to
// a few MiB (most sparse, some written), deterministic from a fixed seed.
constexpr int kTreeVersion = 2;  // changes whenever the generated shape changes

bool generateTree(const std::string& root, uint64_t entries) {
    std::printf("generating %" PRIu64 " entries under %s ...\n", entries, root.c_str());
    std::fflush(stdout);
    if (!clearBenchFolder(root))
        return false;
    std::mt19937_64 rng(20261208);
    struct Folder {
        std::string path;
        uint32_t files;
    };
    std::vector<Folder> folders{{root, 10}};
    uint64_t count = 0;
    for (size_t i = 0; i < folders.size() && count < entries; ++i) {
        const size_t depth = size_t(std::count(folders[i].path.begin() + long(root.size()), folders[i].path.end(), '/'));
        const uint32_t subs = depth < 2 ? 12 : depth < 9 ? uint32_t(rng() % 6) : 0;
        for (uint32_t s = 0; s < subs && count < entries; ++s) {
            Folder f{folders[i].path + "/dir" + std::to_string(s) + "_" + std::to_string(rng() % 1000), 0};
            f.files = (folders.size() % 4000 == 1000) ? 12000 : uint32_t(rng() % 41);
            count += 1 + f.files;
            folders.push_back(std::move(f));
        }
        if (i + 1 == folders.size() && count < entries)
            folders.push_back({root + "/more" + std::to_string(i), 40}), count += 41;
    }
    for (const Folder& f : folders)
        mkdir(f.path.c_str(), 0755);
    std::atomic<size_t> next{0};
    auto worker = [&](uint64_t seed) {
        std::mt19937_64 r(seed);
        std::string buffer(1 << 16, 'x');
        for (size_t i; (i = next++) < folders.size();) {
            const int dfd = open(folders[i].path.c_str(), O_RDONLY | O_DIRECTORY);
            if (dfd < 0)
                continue;
            for (uint32_t k = 0; k < folders[i].files; ++k) {
                const std::string name = "file" + std::to_string(k) + (r() % 3 ? ".dat" : ".txt");
                const int fd = openat(dfd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0)
                    continue;
                const uint64_t kind = r() % 100;
                if (kind < 5)
                    (void)!write(fd, buffer.data(), 1 + r() % buffer.size());
                else if (kind < 60)
                    (void)!ftruncate(fd, off_t(r() % (4 << 20)));
                close(fd);
            }
            close(dfd);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back(worker, uint64_t(t) + 1);
    for (auto& t : pool)
        t.join();
    std::ofstream(root + "/.hm-bench-tree") << kTreeVersion << " " << entries << "\n";
    return true;
}

bool treeReady(const std::string& root, uint64_t entries) {
    std::ifstream f(root + "/.hm-bench-tree");
    int version = 0;
    uint64_t n = 0;
    return f >> version >> n && version == kTreeVersion && n == entries;
}

// The deep shape: 50,000 folders of 10 empty files each, folder i under one of the 200
// folders made just before it (the first under the root), deterministic from a fixed seed.
constexpr int kDeepTreeVersion = 1;
constexpr uint32_t kDeepFolders = 50000;
constexpr uint32_t kDeepFiles = 10;
constexpr uint32_t kDeepWindow = 200;

bool generateDeepTree(const std::string& root) {
    std::printf("generating the deep tree under %s ...\n", root.c_str());
    std::fflush(stdout);
    if (!clearBenchFolder(root))
        return false;
    std::mt19937_64 rng(20261213);
    std::vector<std::string> paths;
    paths.reserve(kDeepFolders);
    for (uint32_t i = 0; i < kDeepFolders; ++i) {
        const std::string& parent =
            i == 0 ? root : paths[i - 1 - size_t(rng() % std::min<uint32_t>(i, kDeepWindow))];
        paths.push_back(parent + "/d" + std::to_string(i));
        if (mkdir(paths.back().c_str(), 0755) != 0)
            return false;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        for (size_t i; (i = next++) < paths.size();) {
            const int dfd = open(paths[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd < 0) {
                failed = true;
                continue;
            }
            for (uint32_t k = 0; k < kDeepFiles; ++k) {
                const int fd = openat(dfd, ("f" + std::to_string(k)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0)
                    close(fd);
                else
                    failed = true;
            }
            close(dfd);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back(worker);
    for (auto& t : pool)
        t.join();
    if (failed)
        return false;
    std::ofstream(root + "/.hm-bench-tree") << kDeepTreeVersion << " deep\n";
    return true;
}

bool deepTreeReady(const std::string& root) {
    std::ifstream f(root + "/.hm-bench-tree");
    int version = 0;
    std::string shape;
    return f >> version >> shape && version == kDeepTreeVersion && shape == "deep";
}

// ---- scans --------------------------------------------------------------------------------

int scanOnly(const std::string& folder, int32_t rotational, int32_t threads) {
    svl::ScanProgress progress;
    svl::ScanOptions options;
    options.rotational = rotational;
    options.threads = threads;
    auto tree = svl::scanSingle(folder, options, &progress);
    if (tree->nodeCount == 0) {
        std::fprintf(stderr, "could not read %s\n", folder.c_str());
        return 1;
    }
    const svl::ScanNode& root = tree->node(0);
    std::printf("folder     %s\n", folder.c_str());
    std::printf("entries    %u\n", tree->nodeCount);
    std::printf("files      %u\n", root.filesBelow);
    std::printf("folders    %u\n", root.foldersBelow);
    std::printf("size       %" PRIu64 "\n", root.size);
    std::printf("allocated  %" PRIu64 "\n", root.allocated);
    std::printf("errors     %" PRIu64 "\n", tree->errors);
    std::printf("seconds    %.3f\n", tree->seconds);
    if (tree->incomplete)
        std::printf("incomplete\n");
    return 0;
}

struct Row {
    std::string name;
    std::string threads;
    Measurement best;
};

// The machine's caches may be dropped at any time by other work; each run is preceded by a
// walk that loads them again, and the best of several runs is kept.
std::function<void()> warmCache;

Measurement bestOf(int runs, const std::function<Measurement()>& once) {
    Measurement best;
    for (int i = 0; i < runs; ++i) {
        if (warmCache)
            warmCache();
        const Measurement m = once();
        if (!m.ok)
            return m;
        if (!best.ok || m.seconds < best.seconds)
            best = m;
    }
    return best;
}

// ---- deep chains --------------------------------------------------------------------------

// A chain of `levels` one-letter folders under `root` with one 1000-byte file at the bottom,
// made relative to each folder in turn: its paths are far too long for the kernel.
bool makeChain(const std::string& root, long levels) {
    if (std::system(("rm -rf '" + root + "' && mkdir -p '" + root + "'").c_str()) != 0)
        return false;
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (long level = 0; dir >= 0 && level < levels; ++level) {
        const int next = mkdirat(dir, "d", 0755) == 0 ? openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        close(dir);
        dir = next;
    }
    if (dir < 0)
        return false;
    const int file = openat(dir, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const bool written = file >= 0 && write(file, std::string(1000, 'x').data(), 1000) == 1000;
    if (file >= 0)
        close(file);
    close(dir);
    return written;
}

// Our scan against du -s on chains of each length (warm cache, best of `runs`): the scan should
// grow with the depth as du does, not with its square.
int chainTable(const std::vector<long>& lengths, const std::string& work, int runs) {
    std::printf("%-8s %9s %9s %8s  %s\n", "levels", "du -s s", "scan s", "vs du", "tree whole (every folder, the file)");
    for (long levels : lengths) {
        const std::string root = work + "/chain-" + std::to_string(levels);
        if (!makeChain(root, levels)) {
            std::fprintf(stderr, "could not make a chain of %ld levels under %s\n", levels, root.c_str());
            return 1;
        }
        measureProgram({"du", "-s", root});  // loads the cache
        const Measurement du = bestOf(runs, [&] { return measureProgram({"du", "-s", root}); });
        const Measurement scan = bestOf(runs, [&] {
            return measureChild([&] {
                auto tree = svl::scanSingle(root, svl::ScanOptions{}, nullptr);
                const svl::ScanNode& top = tree->node(0);
                return tree->errors == 0 && !tree->incomplete && top.foldersBelow == uint32_t(levels) &&
                               top.filesBelow == 1 && top.size == 1000
                           ? 0
                           : 1;
            });
        });
        std::printf("%-8ld %9.3f %9.3f %7.1fx  %s\n", levels, du.seconds, scan.seconds,
                    du.ok && du.seconds > 0 ? scan.seconds / du.seconds : 0.0, scan.ok ? "yes" : "NO");
        std::fflush(stdout);
        std::system(("rm -rf '" + root + "'").c_str());
    }
    return 0;
}

// Removes the chains under `root` many at once: on a disk that discards freed blocks, one rm
// would take hours over millions of folders.
void removeSideBySide(const std::string& root) {
    std::system(("test -d '" + root + "' && find '" + root + "' -mindepth 1 -maxdepth 1 -print0 | xargs -0 -r -P 32 -n 4 rm -rf; rmdir '" + root + "' 2>/dev/null").c_str());
}

// `chains` chains of `levels` folders under `root`, each folder's name 1 to 255 bytes long,
// a 1000-byte file at the bottom of each; made by eight threads, each folder relative to the
// one above it.
bool makeSideBySide(const std::string& root, long chains, long levels) {
    removeSideBySide(root);
    if (std::system(("mkdir -p '" + root + "'").c_str()) != 0)
        return false;
    std::atomic<long> next{0};
    std::atomic<bool> ok{true};
    const auto maker = [&] {
        for (long chain; ok && (chain = next++) < chains;) {
            std::mt19937 random{uint32_t(chain)};
            const std::string top = root + "/c" + std::to_string(chain);
            int dir = mkdir(top.c_str(), 0755) == 0 ? open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
            for (long level = 0; dir >= 0 && level < levels; ++level) {
                const std::string name(size_t(1 + random() % 255), char('a' + level % 26));
                const int below = mkdirat(dir, name.c_str(), 0755) == 0
                                      ? openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                      : -1;
                close(dir);
                dir = below;
            }
            const int file = dir >= 0 ? openat(dir, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
            if (file < 0 || write(file, std::string(1000, 'x').data(), 1000) != 1000)
                ok = false;
            if (file >= 0)
                close(file);
            if (dir >= 0)
                close(dir);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(maker);
    for (std::thread& t : threads)
        t.join();
    return ok;
}

// The first number a shell command prints.
uint64_t numberFrom(const std::string& command) {
    FILE* out = popen(command.c_str(), "r");
    unsigned long long n = 0;
    if (!out || std::fscanf(out, "%llu", &n) != 1)
        n = 0;
    if (out)
        pclose(out);
    return n;
}

// Makes this process's mounts its own: what it mounts from now on nobody else sees, and all of it
// goes when the process ends, also when it is killed.
bool ownMountNamespace() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The one subfolder of a chain's folder `dir`; empty when it has none.
std::string subfolderName(int dir) {
    std::string name;
    const int copy = dup(dir);
    DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!listing) {
        if (copy >= 0)
            close(copy);
        return name;
    }
    while (const dirent* d = readdir(listing)) {
        if (d->d_type == DT_DIR && std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
            name = d->d_name;
            break;
        }
    }
    closedir(listing);
    return name;
}

// A small file system mounted on the folder `levels` down the chain `top`, through descriptors
// since its path is too long for the kernel: a tmpfs, or a FUSE mount whose server never answers
// (not even the kernel's first request). Unmounted when it goes.
class DeepMount {
public:
    DeepMount(const std::string& top, long levels, bool fuse) {
        int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string name;
        for (long level = 0; dir >= 0 && level < levels; ++level) {
            name = subfolderName(dir);
            if (level + 1 == levels)
                break;
            const int next = name.empty() ? -1 : openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(dir);
            dir = next;
        }
        const int point = dir >= 0 && !name.empty() ? openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
        const std::string target = "/proc/self/fd/" + std::to_string(point);
        bool done = false;
        if (point >= 0 && fuse) {
            m_fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
            const std::string options = "fd=" + std::to_string(m_fuse) + ",rootmode=40000,user_id=0,group_id=0";
            done = m_fuse >= 0 &&
                   mount("hmbench", target.c_str(), "fuse.hmbench", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        } else if (point >= 0) {
            done = mount("none", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0;
        }
        // Looked up by name, the folder now shows the mount's root, which is what unmounting names.
        if (done)
            m_root = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (point >= 0)
            close(point);
        if (dir >= 0)
            close(dir);
    }
    ~DeepMount() {
        if (m_root >= 0) {
            umount2(("/proc/self/fd/" + std::to_string(m_root)).c_str(), MNT_DETACH);
            close(m_root);
        }
        if (m_fuse >= 0)
            close(m_fuse);  // ends the connection: whatever still waits on it fails
    }
    DeepMount(const DeepMount&) = delete;
    DeepMount& operator=(const DeepMount&) = delete;
    bool mounted() const { return m_root >= 0; }

private:
    int m_root = -1;
    int m_fuse = -1;
};

// A scan of `root` as the program makes it (one file system, bind mounts marked) or with default
// options, in a child that gives up after `limit` seconds; its figures in `figures`.
struct ScanFigures {
    uint64_t entries = 0, allocated = 0, errors = 0;
};

Measurement measureScan(const std::string& root, bool programOptions, long nofile, unsigned limit, int runs,
                        ScanFigures& out) {
    auto* figures = static_cast<ScanFigures*>(
        mmap(nullptr, sizeof(ScanFigures), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (figures == MAP_FAILED)
        return {};
    svl::ScanOptions options;
    options.oneFileSystem = programOptions;
    options.detectBindMounts = programOptions;
    const Measurement scan = bestOf(runs, [&] {
        return measureChild([&] {
            if (nofile > 0) {
                const rlimit limit{rlim_t(nofile), rlim_t(nofile)};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            alarm(limit);
            auto tree = svl::scanSingle(root, options, nullptr);
            *figures = ScanFigures{tree->nodeCount, tree->node(0).allocated, tree->errors};
            return tree->incomplete ? 1 : 0;
        });
    });
    out = *figures;
    munmap(figures, sizeof(ScanFigures));
    return scan;
}

constexpr unsigned kScanLimitSeconds = 300;

void printSideBySideHeader() {
    std::printf("%-7s %-7s %-7s %-20s %9s %9s %9s %7s  %-10s %-10s %-14s %-14s %s\n", "chains", "levels", "nofile",
                "mount", "du -s s", "scan s", "scan CPU", "vs du", "find", "entries", "du bytes", "allocated",
                "errors");
}

// One row; `du` not ok: no peer (it would hang). `found` and `duBytes` 0: not checked against.
void printSideBySideRow(long chains, long levels, long nofile, const std::string& mount, const Measurement& du,
                        const Measurement& scan, const ScanFigures& f, uint64_t found, uint64_t duBytes) {
    char duText[16] = "-", ratio[16] = "-", scanText[32], duBytesText[24] = "-";
    if (duBytes > 0)
        std::snprintf(duBytesText, sizeof duBytesText, "%" PRIu64, duBytes);
    if (du.ok) {
        std::snprintf(duText, sizeof duText, "%.2f", du.seconds);
        std::snprintf(ratio, sizeof ratio, "%.2fx", scan.seconds / du.seconds);
    }
    if (scan.ok)
        std::snprintf(scanText, sizeof scanText, "%.2f", scan.seconds);
    else
        std::snprintf(scanText, sizeof scanText, ">%.0f", scan.seconds);
    const bool whole = scan.ok && f.entries == found && (duBytes == 0 || duBytes == f.allocated) && f.errors == 0;
    std::printf("%-7ld %-7ld %-7ld %-20s %9s %9s %9.2f %7s  %-10" PRIu64 " %-10" PRIu64 " %-14s %-14" PRIu64
                " %" PRIu64 "  %s\n",
                chains, levels, nofile, mount.c_str(), duText, scanText, scan.cpuSeconds, ratio, found, f.entries,
                duBytesText, f.allocated, f.errors, !scan.ok ? "NOT DONE" : whole ? "whole" : "NOT WHOLE");
    std::fflush(stdout);
}

// What to mount down one chain for --side-by-side.
struct ChainMount {
    long at = 0;  // levels down the first chain; 0: no mount
    bool fuse = false;
};

// Our scan against du -s on chains side by side (warm cache, best of `runs`): the scan should
// take about du's time however many chains there are; the tree must be whole (as many entries
// as find lists, the bytes du counts). With a mount down the first chain the chains go on a
// tmpfs, and the walk as the program makes it runs without the mount and with it, which it
// lists without entering.
int sideBySide(long chains, long levels, const std::string& root, long nofile, bool keep, int runs, ChainMount chainMount) {
    const bool mountRows = chainMount.at > 0;
    if (mountRows) {
        if (chainMount.at >= levels) {
            std::fprintf(stderr, "the mount must lie above the chains' bottom (%ld levels)\n", levels);
            return 2;
        }
        if (!ownMountNamespace() || std::system(("mkdir -p '" + root + "'").c_str()) != 0 ||
            mount("none", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, nullptr) != 0) {
            std::fprintf(stderr, "could not mount a tmpfs of its own on %s (needs root)\n", root.c_str());
            return 1;
        }
        keep = true;  // the tmpfs goes with this process
    }
    struct stat st{};
    if (!(keep && stat((root + "/c" + std::to_string(chains - 1)).c_str(), &st) == 0) &&
        !makeSideBySide(root, chains, levels)) {
        std::fprintf(stderr, "could not make %ld chains of %ld levels under %s\n", chains, levels, root.c_str());
        return 1;
    }
    const uint64_t found = numberFrom("find '" + root + "' | wc -l");
    const uint64_t duBytes = numberFrom("du -sB1 '" + root + "'");
    const Measurement du = bestOf(runs, [&] { return measureProgram({"du", "-s", root}); });
    ScanFigures figures;
    const Measurement scan = measureScan(root, mountRows, nofile, mountRows ? kScanLimitSeconds : 0, runs, figures);
    printSideBySideHeader();
    printSideBySideRow(chains, levels, nofile, mountRows ? "none" : "-", du, scan, figures, found, duBytes);
    if (mountRows) {
        const DeepMount mounted(root + "/c0", chainMount.at, chainMount.fuse);
        const std::string name = std::string(chainMount.fuse ? "stopped FUSE" : "tmpfs") + " at " + std::to_string(chainMount.at);
        if (!mounted.mounted()) {
            std::fprintf(stderr, "could not mount %s\n", name.c_str());
            return 1;
        }
        // The folders below the mount point and the file at the bottom are hidden; the mount point
        // stays, with no contents. du and find would wait for ever on a FUSE mount that never answers.
        const uint64_t hidden = uint64_t(levels - chainMount.at) + 1;
        Measurement duX;
        uint64_t duXBytes = 0;
        if (!chainMount.fuse) {
            duX = bestOf(runs, [&] { return measureProgram({"du", "-sx", root}); });
            duXBytes = numberFrom("du -sxB1 '" + root + "'");
        }
        const Measurement withMount = measureScan(root, true, nofile, kScanLimitSeconds, runs, figures);
        printSideBySideRow(chains, levels, nofile, name, duX, withMount, figures, found - hidden, duXBytes);
    }
    if (mountRows) {
        umount2(root.c_str(), MNT_DETACH);
        rmdir(root.c_str());
    } else if (!keep)
        removeSideBySide(root);
    return 0;
}

// ---- interleaved rounds ----------------------------------------------------------------

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "1.12x [1.05 - 1.20]": the median of the ratios and their range.
std::string ratioText(const std::vector<double>& ratios) {
    if (ratios.empty())
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.3fx [%.2f - %.2f]", median(ratios),
                  *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    return text;
}

struct Contender {
    std::string name;
    std::vector<std::string> argv;
    std::vector<Measurement> runs;
};

// Runs every contender once per round, in an order that turns round by round so that no one
// always follows the same other, and prints each one's medians and its round-by-round ratios
// against the first (the reference walker) and, when there is one, the last against the one
// before it.
bool runRounds(const std::string& shape, std::vector<Contender>& contenders, int rounds, const std::string& beforeEach) {
    for (Contender& c : contenders)  // a warm-up round, not counted
        if (!measureProgram(c.argv).ok) {
            std::fprintf(stderr, "%s failed on the %s tree\n", c.name.c_str(), shape.c_str());
            return false;
        }
    const size_t n = contenders.size();
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < n; ++k) {
            const size_t i = ((r % 2 ? n - 1 - k : k) + size_t(r / 2)) % n;
            if (!beforeEach.empty() && std::system(beforeEach.c_str()) != 0) {
                std::fprintf(stderr, "the command before each run failed\n");
                return false;
            }
            const Measurement m = measureProgram(contenders[i].argv);
            if (!m.ok) {
                std::fprintf(stderr, "%s failed on the %s tree\n", contenders[i].name.c_str(), shape.c_str());
                return false;
            }
            contenders[i].runs.push_back(m);
        }
    }
    auto ratios = [&](const Contender& a, const Contender& b, bool cpu) {
        std::vector<double> v;
        for (size_t r = 0; r < a.runs.size(); ++r)
            v.push_back(cpu ? a.runs[r].cpuSeconds / b.runs[r].cpuSeconds : a.runs[r].seconds / b.runs[r].seconds);
        return v;
    };
    const Contender& ref = contenders.front();
    std::printf("%-6s %-30s %8s %8s %9s  %-24s %-24s\n", "shape", "run", "wall s", "CPU s", "peak MiB",
                "wall vs reference", "CPU vs reference");
    for (const Contender& c : contenders) {
        std::vector<double> wall, cpu, rss;
        for (const Measurement& m : c.runs) {
            wall.push_back(m.seconds);
            cpu.push_back(m.cpuSeconds);
            rss.push_back(double(m.peakRssKiB));
        }
        const bool isRef = &c == &ref;
        std::printf("%-6s %-30s %8.3f %8.3f %9.1f  %-24s %-24s\n", shape.c_str(), c.name.c_str(), median(wall),
                    median(cpu), median(rss) / 1024.0, isRef ? "" : ratioText(ratios(c, ref, false)).c_str(),
                    isRef ? "" : ratioText(ratios(c, ref, true)).c_str());
    }
    if (n >= 3) {
        const Contender& a = contenders[n - 2];
        const Contender& b = contenders[n - 1];
        std::printf("%-6s %-30s wall %s, CPU %s\n", shape.c_str(), (a.name + " / " + b.name.substr(b.name.find(", ") + 2)).c_str(),
                    ratioText(ratios(a, b, false)).c_str(), ratioText(ratios(a, b, true)).c_str());
    }
    std::printf("\n");
    return true;
}

std::string selfPath(const char* argv0);
// The table of every program and read method on the generated tree (best of `runs`).
bool printTable(const std::string& treePath, uint64_t nodes, uint64_t nameBytes, int runs);

}  // namespace

int main(int argc, char** argv) {
    std::string treePath = "/tmp/hm-bench-tree";
    std::string deepPath = "/tmp/hm-bench-deep-tree";
    uint64_t entries = 600000;
    int runs = 3;
    int rounds = 15;
    bool roundsOnly = false;
    std::string compare;
    std::string beforeEach;
    int referenceThreads = 8;
    int rotational = svl::ScanOptions{}.rotational;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--scan-only" && i + 1 < argc) {
            const std::string folder = argv[++i];
            const int32_t rotational = i + 1 < argc ? std::atoi(argv[++i]) : svl::ScanOptions{}.rotational;
            return scanOnly(folder, rotational, i + 1 < argc ? std::max(0, std::atoi(argv[++i])) : 0);
        }
        if (a == "--chains") {
            std::vector<long> lengths;
            std::string work = "/tmp";
            for (++i; i < argc; ++i) {
                if (std::string(argv[i]) == "--work" && i + 1 < argc)
                    work = argv[++i];
                else if (std::atol(argv[i]) > 0)
                    lengths.push_back(std::atol(argv[i]));
            }
            if (lengths.empty())
                lengths = {10000, 30000, 100000};
            const int status = chainTable(lengths, work + "/hm-bench-chains", runs);
            rmdir((work + "/hm-bench-chains").c_str());
            return status;
        }
        if (a == "--side-by-side" && i + 2 < argc) {
            const long chains = std::max(1L, std::atol(argv[++i]));
            const long levels = std::max(1L, std::atol(argv[++i]));
            std::string work = "/tmp";
            long nofile = 0;
            bool keep = false;
            ChainMount chainMount;
            for (++i; i < argc; ++i) {
                const std::string o = argv[i];
                if (o == "--work" && i + 1 < argc)
                    work = argv[++i];
                else if (o == "--nofile" && i + 1 < argc)
                    nofile = std::atol(argv[++i]);
                else if (o == "--keep")
                    keep = true;
                else if (o == "--mount-at" && i + 1 < argc)
                    chainMount.at = std::max(0L, std::atol(argv[++i]));
                else if (o == "--fuse")
                    chainMount.fuse = true;
                else if (o == "--runs" && i + 1 < argc)
                    runs = std::max(1, std::atoi(argv[++i]));
            }
            return sideBySide(chains, levels, work + "/hm-bench-side-by-side", nofile, keep, runs, chainMount);
        }
        if (a == "--reference-only" && i + 1 < argc) {
            const std::string folder = argv[++i];
            const int threads = i + 1 < argc ? std::max(1, std::atoi(argv[++i])) : 8;
            const bench::ReferenceTotals totals = bench::referenceWalk(folder, threads);
            std::printf("entries    %" PRIu64 "\nallocated  %" PRIu64 "\n", totals.entries, totals.allocated);
            return totals.entries ? 0 : 1;
        }
        if (a == "--tree" && i + 1 < argc)
            treePath = argv[++i];
        else if (a == "--deep-tree" && i + 1 < argc)
            deepPath = argv[++i];
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--rounds-only")
            roundsOnly = true;
        else if (a == "--compare" && i + 1 < argc)
            compare = argv[++i];
        else if (a == "--before-each" && i + 1 < argc)
            beforeEach = argv[++i];
        else if (a == "--rotational" && i + 1 < argc)
            rotational = std::atoi(argv[++i]);
        else if (a == "--reference-threads" && i + 1 < argc)
            referenceThreads = std::max(1, std::atoi(argv[++i]));
        else if (a == "--entries" && i + 1 < argc)
            entries = std::max<uint64_t>(500000, std::strtoull(argv[++i], nullptr, 10));
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr,
                         "usage: %s [--tree PATH] [--deep-tree PATH] [--entries N] [--runs R] [--rounds R] "
                         "[--rounds-only] [--compare OTHER_BENCH] [--reference-threads N] [--before-each COMMAND] "
                         "[--rotational N] | --scan-only FOLDER [ROTATIONAL] | --reference-only FOLDER [THREADS]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!treeReady(treePath, entries) && !measureChild([&] { return generateTree(treePath, entries) ? 0 : 1; }).ok) {
        std::fprintf(stderr, "could not generate the tree under %s\n", treePath.c_str());
        return 1;
    }
    if (!deepTreeReady(deepPath) && !measureChild([&] { return generateDeepTree(deepPath) ? 0 : 1; }).ok) {
        std::fprintf(stderr, "could not generate the deep tree under %s\n", deepPath.c_str());
        return 1;
    }

    // Warm the cache and take the tree's figures in a child, so that this process stays small
    // and every forked measurement starts from the same small footprint.
    struct Figures {
        uint64_t nodes, nameBytes;
        uint32_t files, folders;
    };
    auto* figures = static_cast<Figures*>(
        mmap(nullptr, sizeof(Figures), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (figures == MAP_FAILED)
        return 1;
    const Measurement warm = measureChild([&] {
        bench::referenceWalk(treePath, 8);
        bench::referenceWalk(treePath, 8);
        auto tree = svl::scanSingle(treePath, svl::ScanOptions{}, nullptr);
        *figures = Figures{tree->nodeCount, tree->nameUsed.load(), tree->node(0).filesBelow, tree->node(0).foldersBelow};
        return 0;
    });
    if (!warm.ok)
        return 1;
    warmCache = [&] { measureChild([&] { return bench::referenceWalk(treePath, 8).entries ? 0 : 1; }); };
    const uint64_t nodes = figures->nodes;
    const uint64_t nameBytes = figures->nameBytes;
    std::printf("tree %s: %" PRIu64 " entries (%u files, %u folders), %" PRIu64 " name bytes, %u processors\n",
                treePath.c_str(), nodes, figures->files, figures->folders, nameBytes,
                std::thread::hardware_concurrency());

    if (!roundsOnly && !printTable(treePath, nodes, nameBytes, runs))
        return 1;

    const std::string self = selfPath(argv[0]);
    std::printf("interleaved rounds: %d, each after one not counted; median of the round-by-round ratios "
                "[their range]\n",
                rounds);
    if (!beforeEach.empty())
        std::printf("before each run: %s\n", beforeEach.c_str());
    std::printf("spinning-disk mode of the scans: %s\n", rotational >= 1 ? "yes" : rotational == 0 ? "no" : "detect");
    for (const auto& [shape, path] : {std::pair<std::string, std::string>{"own", treePath}, {"deep", deepPath}}) {
        std::vector<Contender> contenders;
        contenders.push_back({"reference walker, " + std::to_string(referenceThreads) + " threads",
                              {self, "--reference-only", path, std::to_string(referenceThreads)}, {}});
        const std::string mode = std::to_string(rotational);
        contenders.push_back({"scan, default options", {self, "--scan-only", path, mode}, {}});
        if (!compare.empty())
            contenders.push_back({"scan, the --compare build", {compare, "--scan-only", path, mode}, {}});
        if (!runRounds(shape, contenders, rounds, beforeEach))
            return 1;
    }
    return 0;
}

namespace {

std::string selfPath(const char* argv0) {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string(argv0);
}

bool printTable(const std::string& treePath, uint64_t nodes, uint64_t nameBytes, int runs) {
    const Measurement idle = measureChild([] { return 0; });
    std::printf("peak RSS of an idle child of this process: %.1f MiB (included in every row)\n\n",
                double(idle.peakRssKiB) / 1024.0);
    const uint64_t rssBudget = 56 * nodes + nameBytes + (uint64_t(64) << 20);
    std::vector<Row> rows;
    rows.push_back({"du -sb", "1", bestOf(runs, [&] { return measureProgram({"du", "-sb", treePath}); })});
    if (haveProgram("gdu"))
        rows.push_back({"gdu -n", "auto", bestOf(runs, [&] { return measureProgram({"gdu", "-n", "-p", treePath}); })});
    if (haveProgram("ncdu"))
        rows.push_back({"ncdu -o /dev/null", "1", bestOf(runs, [&] {
                            return measureProgram({"ncdu", "-0", "-o", "/dev/null", treePath});
                        })});
    for (int threads : {8, 64})
        rows.push_back({"reference walker", std::to_string(threads), bestOf(runs, [&] {
                            return measureChild([&] { return bench::referenceWalk(treePath, threads).entries ? 0 : 1; });
                        })});
    const char* methodNames[] = {"scanSingle readdir", "scanSingle getdents64", "scanSingle io_uring"};
    for (uint32_t method = 0; method < 3; ++method) {
        for (int threads : {1, 8, 0}) {
            svl::ScanOptions o;
            o.readMethod = method;
            o.threads = threads;
            rows.push_back({methodNames[method], threads ? std::to_string(threads) : "default", bestOf(runs, [&] {
                                return measureChild([&] {
                                    auto t = svl::scanSingle(treePath, o, nullptr);
                                    return t->nodeCount == nodes && !t->incomplete ? 0 : 1;
                                });
                            })});
        }
    }

    const double duRate = rows[0].best.ok ? double(nodes) / rows[0].best.seconds : 0;
    std::printf("%-24s %8s %9s %9s %12s %13s %8s\n", "program", "threads", "seconds", "CPU s", "entries/s",
                "peak RSS MiB", "vs du");
    double ref8 = 0, defaultRate = 0;
    long defaultRss = 0;
    for (const Row& r : rows) {
        if (!r.best.ok) {
            std::printf("%-24s %8s %9s\n", r.name.c_str(), r.threads.c_str(), "failed");
            continue;
        }
        const double rate = double(nodes) / r.best.seconds;
        std::printf("%-24s %8s %9.3f %9.3f %12.0f %13.1f %7.2fx\n", r.name.c_str(), r.threads.c_str(), r.best.seconds,
                    r.best.cpuSeconds, rate,
                    double(r.best.peakRssKiB) / 1024.0, duRate > 0 ? rate / duRate : 0.0);
        if (r.name == "reference walker" && r.threads == "8")
            ref8 = rate;
        if (r.name == methodNames[svl::ScanOptions{}.readMethod] && r.threads == "default") {
            defaultRate = rate;
            defaultRss = r.best.peakRssKiB;
        }
    }
    std::printf("\ndefault options (%s, automatic threads):\n", methodNames[svl::ScanOptions{}.readMethod]);
    std::printf("  %.2fx the entries/s of du -sb (goal: at least 3.5x)\n", duRate > 0 ? defaultRate / duRate : 0.0);
    std::printf("  %.2fx the entries/s of the reference walker at 8 threads (goal: at least 1/1.2 = 0.83x)\n",
                ref8 > 0 ? defaultRate / ref8 : 0.0);
    std::printf("  peak RSS %.1f MiB, budget 56 x nodes + name bytes + 64 MiB = %.1f MiB\n\n", double(defaultRss) / 1024.0,
                double(rssBudget) / (1024.0 * 1024.0));
    return true;
}

}  // namespace
