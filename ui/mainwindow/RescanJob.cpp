/*
 * Rescans each target folder in turn with rescanFolder and grafts the new subtrees into the full
 * tree with graftRescans, giving the result, its timing, the folders that failed and an error text
 * in one RescanOutcome. The full scan's own roots go to every rescan so that bind mounts are
 * judged as in the first scan. A cancel seen before or after any folder discards every record, and
 * running out of memory turns into an error message.
 */
#include "ui/mainwindow/RescanJob.h"

#include <QCoreApplication>

#include <chrono>
#include <new>

#include "app/DirectionalText.h"
#include "core/scan/RescanFolder.h"
#include "core/tree/GraftRescans.h"
#include "core/tree/ScanTree.h"

namespace {

QString tr(const char* text) { return QCoreApplication::translate("MainWindow", text); }

}  // namespace

RescanOutcome runRescan(const svl::ScanTree& full, const std::vector<RescanTarget>& targets,
                        const svl::ScanOptions& options, svl::ScanProgress& progress) {
    // The clock covers every rescan and the graft, so the tree's seconds are set just before the
    // outcome's own.
    const auto started = std::chrono::steady_clock::now();
    const auto secondsSince = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    RescanOutcome outcome;
    // The full scan's roots, as it was given them: they decide which bind mounts count.
    std::vector<std::string> roots;
    // Under a virtual root the real roots are its children, read as firstChild + i, so the
    // children must be stored next to one another.
    if (full.nodeCount > 0 && (full.node(0).flags & svl::NodeFlag::VirtualRoot)) {
        for (uint32_t i = 0; i < full.node(0).childCount; ++i)
            roots.push_back(full.fullPath(full.node(0).firstChild + i));
    } else if (full.nodeCount > 0) {
        roots.push_back(full.fullPath(0));
    }
    try {
        std::vector<svl::RescanRecord> records;
        bool cancelled = false;
        for (const RescanTarget& target : targets) {
            if (progress.cancel.load()) {
                cancelled = true;
                break;
            }
            std::shared_ptr<const svl::ScanTree> fresh = svl::rescanFolder(target.path, roots, options, &progress, &full, target.id);
            if (fresh) {
                std::vector<FailedFolder> failed = failedFoldersOf(*fresh);
                outcome.failedFolders.insert(outcome.failedFolders.end(), failed.begin(), failed.end());
            }
            // A null result still gives a record with no subtree; an empty one gives none, and
            // only the first such folder's reason is kept.
            if (!fresh)
                records.push_back({target.id, nullptr});
            else if (fresh->nodeCount > 0)
                records.push_back({target.id, std::move(fresh)});
            else if (outcome.error.isEmpty()) {
                // Nothing of it was read; a mount that does not answer is named as such.
                const QString path = QString::fromStdString(target.path);
                std::vector<UnreachedRoot> unreached;
                for (const auto& [id, reach] : fresh->unreachedRoots)
                    unreached.push_back({path, reach});
                outcome.error = unreached.empty() ? tr("Could not read %1").arg(isolatePath(path))
                                                  : unreadText(unreached, {});
            }
            if (progress.cancel.load()) {
                cancelled = true;
                break;
            }
        }
        // A cancel grafts nothing: records are dropped and the outcome carries no tree.
        if (cancelled) {
            outcome.cancelled = true;
        } else if (!records.empty()) {
            // With every target empty no graft happens, so the tree stays null and the error
            // carries the reason.
            outcome.tree = svl::graftRescans(full, records);
            outcome.tree->seconds = secondsSince();
        }
    } catch (const std::bad_alloc&) {
        // The outcome carries no tree alongside the memory message.
        outcome.tree.reset();
        outcome.error = tr("There is not enough memory to hold the result.");
    }
    outcome.seconds = secondsSince();
    return outcome;
}
