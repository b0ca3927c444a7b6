/*
 * Runs one scan job, a multi-root scan, a single-folder scan, an MFT file load or a CSV import,
 * and turns its result into text for the window. runJob dispatches through work, then lists the
 * access-denied folders while still off the GUI thread and turns a thrown exception into an error.
 * The other functions read that result or the shared progress counters: the progress line, a
 * percent, the reasons roots and folders went unread, and jobOutcome, which decides between
 * failure, cancellation and results with the status text to show.
 */
#include "ui/mainwindow/ScanJob.h"

#include <QCoreApplication>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>

#include "app/DirectionalText.h"
#include "app/PathText.h"
#include "app/ValueFormat.h"
#include "core/exchange/CsvImport.h"
#include "core/rawindex/MftDump.h"
#include "core/tree/ScanTree.h"

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("MainWindow", text);
}

// Imports get phase-based progress text and their failures read "Could not import" rather than
// "Could not read".
bool isImport(JobKind kind) {
    return kind == JobKind::CsvImport || kind == JobKind::MftLoad;
}

// A declined memory question becomes a cancel, so the job ends as cancelled; a reported memory
// need takes precedence over the core's own error text.
JobResult importFile(const JobRequest& request, svl::ScanProgress& progress, const MemoryQuestion& question) {
    JobResult out;
    svl::CsvImportResult result = svl::importCsv(request.path, &progress, question);
    if (result.declined)
        progress.cancel = true;
    if (result.memoryNeeded != 0)
        out.error = tr("Not enough memory to import %1: it needs about %2, and this computer can offer about %3 "
                       "including swap.")
                        .arg(isolatePath(QString::fromStdString(request.path)),
                             isolateText(formatSize(result.memoryNeeded)),
                             isolateText(formatSize(result.memoryAvailable)));
    else if (!result.error.empty())
        out.error = translateCoreMessage(result.error);
    out.driveKnown = result.hasDriveInfo;
    out.driveCapacity = result.driveCapacity;
    out.driveFree = result.driveFree;
    out.tree = std::move(result.tree);
    return out;
}

// Roots take precedence over the kind: any non-empty root list is a multi-root scan.
JobResult work(const JobRequest& request, svl::ScanProgress& progress, const MemoryQuestion& question) {
    JobResult out;
    if (!request.roots.empty()) {
        out.tree = svl::scanMultiple(request.roots, request.options, &progress);
        // A root that cannot be reached costs only itself: the others are shown, it is named.
        // With none reached, the scan fails as a single start folder that is not there does.
        for (const auto& [id, reach] : out.tree->unreachedRoots)
            out.unreachedRoots.push_back({pathText(out.tree->node(id).nameView()), reach});
        // Example: three roots, all unreached, gives 3 == 3 and the tree is dropped so the job
        // fails naming them; with two of three unreached the tree stays and failed folders are
        // gathered.
        if (!out.unreachedRoots.empty() && out.unreachedRoots.size() == out.tree->node(0).childCount)
            out.tree.reset();
        else
            out.failedFolders = failedFoldersOf(*out.tree);
    } else if (request.kind == JobKind::MftLoad) {
        svl::MftFileInfo info;
        std::string error;
        out.tree = svl::loadMftFile(request.path, request.options, &progress, &info, &error);
        out.error = QString::fromStdString(error);
        // The drive counts as known only with volume data and a non-zero capacity.
        out.driveKnown = info.hasVolumeData && info.totalBytes != 0;
        out.driveCapacity = info.totalBytes;
        out.driveFree = info.freeBytes;
    } else if (request.kind == JobKind::CsvImport) {
        out = importFile(request, progress, question);
    } else {
        // Any unreached root here is named by the requested path itself.
        out.tree = svl::scanSingle(request.path, request.options, &progress);
        for (const auto& [id, reach] : out.tree->unreachedRoots)
            out.unreachedRoots.push_back({pathText(request.path), reach});
        out.failedFolders = failedFoldersOf(*out.tree);
    }
    return out;
}

}  // namespace

void yieldToGuiThread() {
    // Linux keeps a nice value per thread, and new threads take their creator's.
    constexpr int kJobNiceness = 10;
    // The new value is the current one plus 10, capped at 19, the highest nice value: 0 becomes
    // 10, 15 becomes 19. A failing setpriority is ignored and the thread keeps its priority.
    const int current = getpriority(PRIO_PROCESS, 0);
    (void)setpriority(PRIO_PROCESS, pid_t(gettid()), std::min(current + kJobNiceness, 19));
}

std::vector<FailedFolder> failedFoldersOf(const svl::ScanTree& tree) {
    // Sorted by id so folders are named in tree order; records with ids beyond the tree are
    // dropped.
    std::vector<svl::ScanTree::FailedFolder> records = tree.failedFolders;
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::vector<FailedFolder> result;
    for (const auto& record : records)
        if (record.id < tree.nodeCount)
            result.push_back({pathText(tree.fullPath(record.id)), record.error});
    return result;
}

// Access-denied folders that are also marked removed are left out.
std::vector<uint32_t> deniedFolderIds(const svl::ScanTree& tree) {
    std::vector<uint32_t> ids;
    for (uint32_t id = 0; id < tree.nodeCount; ++id) {
        const uint16_t flags = tree.node(id).flags;
        if ((flags & svl::NodeFlag::AccessDenied) && !(flags & svl::NodeFlag::Removed))
            ids.push_back(id);
    }
    return ids;
}

JobResult runJob(const JobRequest& request, svl::ScanProgress& progress, const MemoryQuestion& memoryQuestion) {
    try {
        // bad_alloc is caught first so it gets its own message; any other exception's text is read
        // in the local 8-bit encoding.
        JobResult result = work(request, progress, memoryQuestion);
        // A walk of every node: done here rather than on the GUI thread.
        if (result.tree)
            result.deniedIds = deniedFolderIds(*result.tree);
        return result;
    } catch (const std::bad_alloc&) {
        JobResult failed;
        failed.error = tr("There is not enough memory to hold the result.");
        return failed;
    } catch (const std::exception& e) {
        JobResult failed;
        failed.error = QString::fromLocal8Bit(e.what());
        return failed;
    }
}

QString jobProgressText(JobKind kind, const svl::ScanProgress& progress) {
    const QString counts = tr("(Folders: %1  Files: %2)")
                               .arg(formatNumber(progress.folders.load()), formatNumber(progress.files.load()));
    // The worker writes phase and percent as plain int32 fields; a relaxed atomic_ref load reads
    // them without a torn value, and atomic_ref needs a non-const reference, hence the const_cast.
    const int phase = std::atomic_ref<int32_t>(const_cast<int32_t&>(progress.phase)).load(std::memory_order_relaxed);
    // Phases 1 and 2 only matter for imports; any other phase falls through to the text for the
    // job's kind.
    if (isImport(kind) && phase == 1) {
        const int percent = std::atomic_ref<int32_t>(const_cast<int32_t&>(progress.percent)).load(std::memory_order_relaxed);
        return tr("Building tree... %1% %2").arg(formatNumber(uint64_t(percent)), counts);
    }
    if (isImport(kind) && phase == 2)
        return tr("Totaling sizes... %1").arg(counts);
    if (kind == JobKind::MftLoad)
        return tr("Reading MFT... %1").arg(counts);
    if (kind == JobKind::CsvImport)
        return tr("Importing... %1").arg(counts);
    return tr("Scanning... %1").arg(counts);
}

// NaN and values at or below zero give 0, values above 1 give 100, and truncation keeps 0.999 at
// 99, so 100 shows only once the work is whole.
int progressPercent(double fraction) {
    if (!(fraction > 0))
        return 0;
    return fraction > 1 ? 100 : int(std::trunc(fraction * 100));
}

// Reached has no reason, so it gives an empty string.
QString reachText(svl::RootReach reach) {
    switch (reach) {
    case svl::RootReach::Missing:
        return tr("does not exist");
    case svl::RootReach::Denied:
        return tr("permission denied");
    case svl::RootReach::NoAnswer:
        return tr("does not answer");
    case svl::RootReach::NoDescriptors:
        return tr("the open-file limit (ulimit -n) is too low");
    case svl::RootReach::Reached:
        break;
    }
    return QString();
}

// Timeouts, missing paths and permission errors reuse the root phrases so both lists read alike;
// any other errno falls back to the system's strerror text.
QString failureText(int error) {
    switch (error) {
    case ETIMEDOUT:
        return reachText(svl::RootReach::NoAnswer);
    case ENOENT:
        return reachText(svl::RootReach::Missing);
    case EACCES:
    case EPERM:
        return reachText(svl::RootReach::Denied);
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

namespace {

// Each root that could not be reached, with its reason, then the first failed folders.
QStringList unreadReasons(const std::vector<UnreachedRoot>& unreached, const std::vector<FailedFolder>& failed) {
    // Every unreached root is named but at most three failed folders; five failed folders give
    // three entries and an ellipsis.
    constexpr size_t kNamedFolders = 3;
    QStringList reasons;
    for (const UnreachedRoot& root : unreached)
        reasons.append(isolatePath(root.path) + QStringLiteral(": ") + reachText(root.reach));
    for (size_t i = 0; i < failed.size() && i < kNamedFolders; ++i)
        reasons.append(isolatePath(failed[i].path) + QStringLiteral(": ") + failureText(failed[i].error));
    if (failed.size() > kNamedFolders)
        reasons.append(QStringLiteral("\u2026"));
    return reasons;
}

}  // namespace

// With nothing to report the text is empty rather than a bare "Could not read".
QString unreadText(const std::vector<UnreachedRoot>& unreached, const std::vector<FailedFolder>& failed) {
    const QStringList reasons = unreadReasons(unreached, failed);
    return reasons.isEmpty() ? QString() : tr("Could not read %1").arg(reasons.join(QStringLiteral("; ")));
}

// The " - " lets the reasons hang after a status message; empty stays empty.
QString unreadSuffix(const std::vector<UnreachedRoot>& unreached, const std::vector<FailedFolder>& failed) {
    const QString text = unreadText(unreached, failed);
    return text.isEmpty() ? QString() : QStringLiteral(" - ") + text;
}

JobOutcome jobOutcome(const svl::ScanTree* tree, bool cancelled, JobKind kind, const QString& label,
                      const QString& error, const std::vector<UnreachedRoot>& unreached,
                      const std::vector<FailedFolder>& failed) {
    // A null tree counts as zero nodes and zero seconds.
    const uint32_t n = tree ? tree->nodeCount : 0;
    const QString seconds = formatDecimal(tree ? tree->seconds : 0.0, 2);
    const QString unreachedText = unreadText(unreached, {});
    // A job that failed outright (no tree at all, with a reason) is a failure even when the
    // user had asked to cancel meanwhile.
    if ((n == 0 && !cancelled) || (!tree && !error.isEmpty())) {
        // With no error, the unreached roots are the reason if there are any, else the label alone
        // is named.
        if (error.isEmpty())
            return {JobOutcome::Failed, unreachedText.isEmpty() ? tr("Could not read %1").arg(isolatePath(label)) : unreachedText};
        const QString text = isImport(kind) ? tr("Could not import %1").arg(isolatePath(label))
                                             : tr("Could not read %1").arg(isolatePath(label));
        return {JobOutcome::Failed, text + QStringLiteral(": ") + error};
    }
    // Roots that could not be reached, then folders that could not be read, are named after
    // the outcome of the others.
    const QString missing = unreadSuffix(unreached, failed);
    // A cancel leaving at most the root node is Cancelled; with more nodes the partial tree is
    // shown as results.
    if (cancelled)
        return {n <= 1 ? JobOutcome::Cancelled : JobOutcome::Results,
                tr("Scan canceled after %1 seconds").arg(seconds) + missing};
    return {JobOutcome::Results, (isImport(kind) ? tr("Import complete in %1 seconds").arg(seconds)
                                                 : tr("Scan complete in %1 seconds").arg(seconds)) +
                                     missing};
}
