// Rescan of the selected folders on the job slot: the views keep the old tree until the
// spliced one is ready.
#include "ui/mainwindow/MainWindow.h"

#include <QAction>
#include <QThread>
#include <QTimer>

#include "app/ValueFormat.h"
#include "core/tree/ScanTree.h"
#include "integration/LiveMonitor.h"
#include "ui/header/HeaderPanel.h"
#include "ui/mainwindow/PageTabs.h"
#include "ui/mainwindow/RescanJob.h"
#include "ui/smb/SmbLoginPrompter.h"

void MainWindow::rescanSelectedFolders() {
    // Refused while m_removal is set, as well as when the selection cannot be rescanned.
    if (!canRescanSelection() || m_removal)
        return;
    bool whole = false;
    const std::vector<uint32_t> ids = rescanTargets(&whole);
    // A selection covering the whole scan becomes an ordinary full scan request.
    if (whole) {
        scanRequested();
        return;
    }
    if (ids.empty())
        return;
    std::vector<RescanTarget> targets;
    // The paths are taken from the current tree now; the worker gets only this copy of the
    // targets.
    for (uint32_t id : ids)
        targets.push_back({id, m_currentTree->fullPath(id)});

    // The view state is saved by path before the tree is replaced. The failure path below throws
    // it away again.
    rememberViewState();
    m_liveMonitor->stop();
    m_header->setBusy(true);
    m_escapeAction->setEnabled(true);
    // The views hold the tree being rescanned; the menus stay, their commands refuse what a
    // running job forbids, and Quit must work whatever the rescan waits on.
    m_tabs->setEnabled(false);
    // A fresh JobState is shared with the worker, which writes its progress and result there; the
    // poll timer reads them.
    m_job = std::make_shared<JobState>();
    m_jobIsRescan = true;
    m_header->setProgress(0);
    pollProgress();
    m_pollTimer->start();

    svl::ScanOptions options;
    options.threads = 0;
    options.rotational = -1;
    options.allowRaw = 1;
    options.oneFileSystem = true;
    options.detectBindMounts = true;
    options.exclude = m_scanFilter.get();
    options.provider = smbPrompter();
    // The shared pointers keep the filter (which options.exclude points into) and the old tree
    // alive for the worker, even if the window replaces its members meanwhile.
    std::shared_ptr<const svl::Filter> filter = m_scanFilter;
    std::shared_ptr<const svl::ScanTree> full = m_currentTree;
    startJobThread([job = m_job, targets = std::move(targets), options, filter, full] {
        // The worker only reads the old tree and only writes into job.
        RescanOutcome outcome = runRescan(*full, targets, options, job->progress);
        job->result.tree = std::move(outcome.tree);
        job->result.error = outcome.error;
        job->rescanCancelled = outcome.cancelled;
        job->rescanSeconds = outcome.seconds;
        job->result.failedFolders = std::move(outcome.failedFolders);
    });
}

void MainWindow::takeRescanResult() {
    const JobState& job = *m_job;
    // Reads what the worker left in m_job after the job thread is done.
    rescanFinished(job.result.tree, job.rescanCancelled, job.result.error, job.rescanSeconds);
}

void MainWindow::rescanFinished(std::shared_ptr<svl::ScanTree> tree, bool cancelled, QString error, double seconds) {
    // The job thread is ended before the result is used and the tabs are enabled again.
    endJobThread();
    m_tabs->setEnabled(true);
    const QString secondsText = formatDecimal(seconds, 2);
    // A non-null tree means the splice succeeded; an error text then replaces the completion
    // message but does not undo the new tree.
    if (tree) {
        m_currentTree = tree;
        rebuildDeniedFolders(deniedFolderIds(*tree));
        // Space labels are refreshed only for a single-root scan with a known path.
        if (m_header->multipleRoots().isEmpty() && !m_scanPathText.isEmpty())
            m_header->updateSpaceLabels(m_scanPathText);
        setStatusText(!error.isEmpty() ? error
                                       : tr("Scan complete in %1 seconds").arg(secondsText)
                                             + unreadSuffix({}, m_job->result.failedFolders));
        refreshDisplayedTree(true);
        return;
    }
    // Without a new tree the old one stays and the saved view state is dropped; if neither cancel
    // nor error is set, the status text stays as it was.
    forgetViewState();
    if (cancelled)
        setStatusText(tr("Scan canceled after %1 seconds").arg(secondsText));
    else if (!error.isEmpty())
        setStatusText(error);
    restartMonitoring();
}
