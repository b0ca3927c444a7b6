// Delete as Administrator timed from the user's side, through the real pkexec or sudo:
//   bench_admin_delete_bench files FOLDER   every entry of FOLDER, each selected apart
//   bench_admin_delete_bench folder PATH    the one folder PATH
//   bench_admin_delete_bench folder PATH INODE [ordinary]
//                                           the same once PATH is that folder (a neighbour
//                                           may be moving it); "ordinary": removed by this
//                                           process, as Delete Immediately does
// Prints the time the identities took at the confirmation, the time of the deletion
// (the tool's start included) and the count of entries reported as progress. APPIMAGE must
// name the built program, which is the root side.
#include "core/analysis/Parallel.h"
#include "integration/AdminDelete.h"
#include "integration/FileHelpers.h"

#include <QCoreApplication>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3 || argc > 5 || (std::strcmp(argv[1], "files") != 0 && std::strcmp(argv[1], "folder") != 0)) {
        std::fprintf(stderr, "usage: %s files FOLDER | folder PATH [INODE [ordinary]]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[2];
    QList<QString> paths;
    if (std::strcmp(argv[1], "files") == 0) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir)
            return 2;
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                paths.append(QString::fromStdString(path + '/' + entry->d_name));
        }
        ::closedir(dir);
    } else {
        paths.append(QString::fromStdString(path));
    }
    const unsigned long long inode = argc >= 4 ? std::stoull(argv[3]) : 0;
    const bool ordinary = argc == 5 && std::strcmp(argv[4], "ordinary") == 0;
    auto start = std::chrono::steady_clock::now();
    // As the window takes them at the confirmation: on all cores.
    std::vector<RemovalTarget> places(size_t(paths.size()));
    std::vector<QString> errors(places.size());
    std::atomic<bool> failed{false};
    do {
        failed = false;
        svl::parallelForRanges(places.size(), 4096, [&](size_t begin, size_t end) {
            RemovalTargetCapture capture;
            for (size_t i = begin; i < end; ++i) {
                if (!capture.capture(paths[qsizetype(i)], &places[i], &errors[i]))
                    failed = true;
            }
        });
    } while (inode != 0 && (failed || places[0].item->inode != inode));
    if (failed) {
        for (const QString& error : errors)
            if (!error.isEmpty())
                std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const QList<RemovalTarget> targets(places.begin(), places.end());
    const double captured = secondsSince(start);
    std::atomic<uint64_t> removed{0};
    saferemove::RemovalControl control;
    control.removed = &removed;
    QString error;
    start = std::chrono::steady_clock::now();
    const bool ok = ordinary ? deleteItems(targets[0], &error, nullptr, control)
                             : deleteAsAdministrator(targets, &error, control);
    const double deleted = secondsSince(start);
    std::printf("items %lld  identities %.3f s  deletion %.3f s  progress %llu  %s\n",
                static_cast<long long>(targets.size()), captured, deleted,
                static_cast<unsigned long long>(removed.load()), ok ? "ok" : qPrintable(error));
    return ok ? 0 : 1;
}
