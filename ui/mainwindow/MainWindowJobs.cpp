// The one job slot: starting a scan or import on a worker thread, polling its progress,
// and taking its result back on the GUI thread.
#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QTreeView>

#include "app/AppSettings.h"
#include "app/DirectionalText.h"
#include "app/PathText.h"
#include "app/PlainText.h"
#include "app/QtRegexMatcher.h"
#include "app/ValueFormat.h"
#include "core/analysis/Filter.h"
#include "core/tree/ScanTree.h"
#include "integration/LiveMonitor.h"
#include "ui/header/HeaderPanel.h"
#include "ui/mainwindow/EmptyStateWidget.h"
#include "ui/mainwindow/MainWindow.h"
#include "ui/smb/SmbLoginPrompter.h"
#include "ui/treemap/TreemapPanel.h"
#include "ui/treemap/TreemapWidget.h"
#include "ui/views/FileTypesModel.h"
#include "ui/views/FileTypesView.h"
#include "ui/views/FileViewPanel.h"
#include "ui/views/FilterPanel.h"
#include "ui/views/NodeModel.h"

namespace {

// Reads a boolean application setting by key, giving the fallback when the key is absent.
bool settingOn(const char* key, bool fallback) {
    return AppSettings::instance()->settings()->value(QLatin1String(key), fallback).toBool();
}

}  // namespace

// Launches the worker only when showJobStarting accepted the job; otherwise nothing changes.
void MainWindow::startJob(const QString& path, JobKind kind, const QStringList& roots) {
    if (showJobStarting(path, kind, roots))
        launchJob(path, kind, roots);
}

// Puts the window into its scanning state for a new job: the header is set up for the job's kind,
// the live monitor and denied-folder list are reset, the views are emptied, a fresh JobState is
// made and polling starts. Returns false, changing nothing, while a job or removal runs; callers
// then must not launch or prepare.
bool MainWindow::showJobStarting(const QString& path, JobKind kind, const QStringList& roots) {
    if (isJobRunning() || m_removal)  // a removal running reads the trees a job would replace
        return false;
    m_scanPathText = path;
    m_jobKind = kind;
    if (kind == JobKind::CsvImport || kind == JobKind::MftLoad) {
        m_header->clearMultipleSources();
        // Drive figures are not known yet, so zeroes are shown; scanFinished shows the file again
        // with the result's figures.
        m_header->showImportedFile(path, false, 0, 0, kind == JobKind::MftLoad);
    } else if (kind == JobKind::Multiple) {
        m_header->clearImportedSource();
        m_jobRoots = roots;
        m_header->showMultiple(roots);
    } else {
        m_header->clearImportedSource();
        m_header->clearMultipleSources();
        m_jobRoots.clear();
        if (m_header->selectedPath() != path)
            m_header->selectPath(path);
        m_header->updateSpaceLabels(path);
    }
    updateWindowTitle();

    // The monitor watched the tree that emptyViews drops below, so it stops first.
    m_liveMonitor->stop();
    m_deniedFolders.clear();
    m_header->setAccessDeniedVisible(false);
    m_header->setBusy(true);
    m_escapeAction->setEnabled(true);

    // Must run before emptyViews, which clears m_expandedIds and the trees this state is read
    // from.
    rememberViewState();
    emptyViews();
    setScanState(Scanning, QString());
    m_hoverLabel->clear();

    // Each job gets its own state; a worker given up on keeps writing to the old one through its
    // shared pointer.
    m_job = std::make_shared<JobState>();
    m_jobIsRescan = false;
    m_header->setProgress(0);
    // Polled once at once so the status shows before the timer's first tick.
    pollProgress();
    m_pollTimer->start();
    return true;
}

// Shows the job as starting without a worker yet; launchJob or endPreparedJob ends this preparing
// phase. The clock started here lets a cancel report how long preparing took.
void MainWindow::prepareJob(const QString& path, JobKind kind, const QStringList& roots) {
    if (showJobStarting(path, kind, roots)) {
        m_jobPreparing = true;
        m_jobClock.start();
    }
}

// Does nothing unless a job is being prepared. No worker exists then, so endJobThread only resets
// the header, progress and actions.
void MainWindow::endPreparedJob(bool cancelled) {
    if (!m_jobPreparing)
        return;
    m_jobPreparing = false;
    m_nestingCheck.reset();
    ++m_jobGeneration;  // a start still waiting on its roots learns it is no longer wanted
    endJobThread();
    if (cancelled) {
        // Seconds with two decimals: 1234 ms elapsed gives "1.23".
        setStatusText(tr("Scan canceled after %1 seconds").arg(QString::number(m_jobClock.elapsed() / 1000.0, 'f', 2)));
        setScanState(Cancelled, QString());
    } else {
        setStatusText(QString());
        setScanState(Ready, QString());
    }
    if (!m_grabImagePath.isEmpty())
        grabWhenIdle();
}

// Builds the worker's request from the path, roots, settings and filter panel, then starts the
// worker on it.
void MainWindow::launchJob(const QString& path, JobKind kind, const QStringList& roots) {
    m_jobPreparing = false;
    m_nestingCheck.reset();
    m_scanFilter.reset();
    SmbLoginPrompter* prompter = smbPrompter();
    JobRequest request;
    request.kind = kind;
    request.path = pathBytes(path);
    for (const QString& root : roots)
        request.roots.push_back(pathBytes(root));
    request.options.threads = 0;
    request.options.rotational = -1;
    // Raw disk scanning is on unless the "fastDiskScan" setting is off.
    request.options.allowRaw = settingOn("fastDiskScan", true) ? 1 : 0;
    request.options.oneFileSystem = true;
    request.options.detectBindMounts = true;
    // Only folder and multiple-root scans get the login prompter.
    if (kind == JobKind::Folder || kind == JobKind::Multiple)
        request.options.provider = prompter;
    const QString exclude = m_filterPanel->excludeText().trimmed();
    // An exclude filter applies only when the panel is shown with non-empty text and the job is
    // not a CSV import. The filter is held both by m_scanFilter and by the request's shared
    // pointer, so the raw pointer in the options stays valid while the worker runs.
    if (kind != JobKind::CsvImport && isFilterPanelShown() && !exclude.isEmpty()) {
        const svl::RegexFactory factory = qtRegexFactory();
        m_scanFilter = std::make_shared<svl::Filter>(
            svl::decodeFilterText(exclude.toStdString(), m_filterPanel->matchEntirePath(), &factory));
        request.exclude = m_scanFilter;
        request.options.exclude = m_scanFilter.get();
    }

    // The worker asks the user through the gate, which answers "no" at once after the window closed.
    const GuiCallGate gate = m_guiCalls;
    const QPointer<MainWindow> window(this);
    const QString label = path;
    // Called on the worker; the gate runs the box on the GUI thread. The answer is true only when
    // "Import Anyway" is clicked; Cancel, closing the box or a destroyed window give false.
    MemoryQuestion question = [gate, window, label](unsigned long needed, unsigned long available) {
        return gate.call<bool>(
            [window, label, needed, available] {
                if (!window)
                    return false;
                QMessageBox box(QMessageBox::Warning, tr("This import needs a lot of memory"),
                                tr("Importing %1 needs about %2 of memory and only %3 is free. The rest will use swap, "
                                   "so the import will be slow and the computer may become unresponsive.")
                                    .arg(isolatePath(label), isolateText(formatSize(needed)),
                                         isolateText(formatSize(available))),
                                QMessageBox::NoButton, window);
                QPushButton* go = box.addButton(tr("Import Anyway"), QMessageBox::AcceptRole);
                box.addButton(QMessageBox::Cancel);
                setPlainText(box);
                box.exec();
                return box.clickedButton() == go;
            },
            false);
    };
    // The worker writes its result into the shared JobState, which outlives the window if need be.
    startJobThread([job = m_job, request = std::move(request), question = std::move(question)] {
        job->result = runJob(request, job->progress, question);
    });
}

// Each start takes a new generation number. When the worker ends, a queued call on the application
// object hands the tree back only if the window still exists, still has a worker and still holds
// that generation, so jobs given up on or replaced are dropped. Rescans go to takeRescanResult,
// other jobs to scanFinished.
void MainWindow::startJobThread(std::function<void()> work) {
    const int generation = ++m_jobGeneration;
    m_jobClock.start();
    // Negative means no cancel has been asked for this job.
    m_cancelAskedMs = -1;
    // The worker keeps what the job needs alive itself: a job given up on may outlive the window.
    const QPointer<MainWindow> window(this);
    std::shared_ptr<SmbLoginPrompter> prompter = m_smbPrompter;
    const std::shared_ptr<JobState> job = m_job;
    m_jobThread = QThread::create([window, generation, job, prompter, work = std::move(work)]() mutable {
        yieldToGuiThread();
        work();
        std::shared_ptr<svl::ScanTree> tree = job->result.tree;
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        // Checked on the GUI thread: the window may be gone, or may have given this job up.
        QMetaObject::invokeMethod(
            app,
            [window, generation, tree, prompter = std::move(prompter)] {
                if (window && window->m_jobGeneration == generation && window->m_jobThread)
                    window->m_jobIsRescan ? window->takeRescanResult() : window->scanFinished(tree);
            },
            Qt::QueuedConnection);
    });
    m_jobThread->start(QThread::InheritPriority);
    updateRescanAction();
}

// Sets the cancel flag the worker reads. A prepared job ends at once; for a running worker only
// the first cancel's time is recorded, which lets pollProgress start watching it wind down.
void MainWindow::stopJob() {
    m_job->progress.cancel = true;
    if (m_jobPreparing) {
        endPreparedJob(true);
        return;
    }
    if (m_jobThread && m_cancelAskedMs < 0) {
        m_cancelAskedMs = m_jobClock.elapsed();
        // Stillness is counted from the cancel, not from the last movement before it.
        m_progressMovedMs = m_cancelAskedMs;
    }
}

// Runs on each poll timer tick and once when a job starts.
void MainWindow::pollProgress() {
    setStatusText(jobProgressText(m_jobKind, m_job->progress));
    m_header->setProgress(progressPercent(m_job->progress.fraction.load()));
    if (m_jobThread && m_cancelAskedMs >= 0)
        watchCancelledJob();
}

bool MainWindow::isJobWorkerDone() const { return m_jobThread && m_jobThread->isFinished(); }

// Gives up on a cancelled worker that is stuck: when none of its five figures has moved for 500
// ms, or 4000 ms after the cancel in any case. Example: cancel at 10000 ms and figures last moving
// at 10200 ms gives up at the first poll from 10700 ms; figures that keep moving are given up at
// 14000 ms.
void MainWindow::watchCancelledJob() {
    // A worker that is winding down still moves its figures (a raw walk builds on for a
    // while after a cancel); one stuck in the kernel moves nothing.
    constexpr qint64 kStillMs = 500;
    constexpr qint64 kLongestWindDownMs = 4000;
    if (m_jobThread->isFinished())
        return;  // it wound down; its result is on its way
    const svl::ScanProgress& p = m_job->progress;
    const std::array<double, 5> mark = {double(p.files.load()), double(p.folders.load()),
                                        double(p.allocatedBytes.load()), double(p.errorCount.load()),
                                        p.fraction.load()};
    const qint64 now = m_jobClock.elapsed();
    if (mark != m_progressMark) {
        m_progressMark = mark;
        m_progressMovedMs = now;
    }
    if (now - m_progressMovedMs >= kStillMs || now - m_cancelAskedMs >= kLongestWindDownMs)
        abandonJob();
}

// Detaches the window from its worker without waiting. The thread deletes itself once finished; if
// it already finished, its finished signal has passed, so deletion is queued directly. The
// generation bump makes its result be ignored.
void MainWindow::leaveJobThread() {
    m_job->progress.cancel = true;
    QThread* thread = m_jobThread;
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->isFinished())
        thread->deleteLater();
    m_jobThread = nullptr;
    ++m_jobGeneration;
    // The worker still writes its own state; the window reads a fresh one from now on.
    m_job = std::make_shared<JobState>();
    // The fresh state starts cancelled, so later reads of the flag see this job as cancelled.
    m_job->progress.cancel = true;
}

// Reports the cancel once the worker was left behind; a rescan reports through rescanFinished with
// no tree instead.
void MainWindow::abandonJob() {
    leaveJobThread();
    const double seconds = double(m_jobClock.elapsed()) / 1000.0;
    if (m_jobIsRescan) {
        rescanFinished(nullptr, true, QString(), seconds);
        return;
    }
    endJobThread();
    setStatusText(tr("Scan canceled after %1 seconds").arg(QString::number(seconds, 'f', 2)));
    setScanState(Cancelled, QString());
    if (!m_grabImagePath.isEmpty())
        grabWhenIdle();
}

// Waits for the worker before deleting it; the callers reach here with a finished worker or none,
// so the wait does not block long. Progress is set full as the job is over.
void MainWindow::endJobThread() {
    m_pollTimer->stop();
    if (m_jobThread) {
        m_jobThread->wait();
        delete m_jobThread;
        m_jobThread = nullptr;
    }
    m_header->setBusy(false);
    m_escapeAction->setEnabled(false);
    m_header->setProgress(100);
    updateRescanAction();
}

void MainWindow::scanFinished(std::shared_ptr<svl::ScanTree> tree) {
    endJobThread();
    const bool cancelled = m_job->progress.cancel.load();
    const JobResult& result = m_job->result;
    const bool isImport = m_jobKind == JobKind::CsvImport || m_jobKind == JobKind::MftLoad;
    // The header gets the result's drive figures only for an import that was not cancelled and
    // produced entries.
    if (isImport && !cancelled && tree && tree->nodeCount > 0)
        m_header->showImportedFile(m_scanPathText, result.driveKnown, result.driveCapacity, result.driveFree,
                                   m_jobKind == JobKind::MftLoad);
    const JobOutcome outcome = jobOutcome(tree.get(), cancelled, m_jobKind, m_scanPathText, result.error,
                                          result.unreachedRoots, result.failedFolders);
    setStatusText(outcome.statusText);
    if (outcome.page == JobOutcome::Failed) {
        setScanState(Failed, outcome.statusText);
    } else if (outcome.page == JobOutcome::Cancelled) {
        setScanState(Cancelled, QString());
    } else {
        qInfo("scan: %.3fs, %u entries (%u files, %u dirs), %llu errors", tree->seconds, tree->nodeCount,
              tree->node(0).filesBelow, tree->node(0).foldersBelow, static_cast<unsigned long long>(tree->errors));
        // The new tree becomes the full tree; the displayed one is derived from it below.
        m_currentTree = tree;
        rebuildDeniedFolders(result.deniedIds);
        // The new result is filtered by what the panel shows, also when it was cleared.
        if (isFilterPanelShown()) {
            m_includeText = m_filterPanel->includeText();
            m_excludeText = m_filterPanel->excludeText();
            m_matchEntirePath = m_filterPanel->matchEntirePath();
        }
        refreshDisplayedTree(true);
    }
    if (!m_grabImagePath.isEmpty())
        grabWhenIdle();
}

// Lists the full paths of folders whose access was denied; ids outside the current tree are
// skipped. The header's notice shows only when at least one remains.
void MainWindow::rebuildDeniedFolders(const std::vector<uint32_t>& ids) {
    m_deniedFolders.clear();
    for (uint32_t id : ids)
        if (m_currentTree && id < m_currentTree->nodeCount)
            m_deniedFolders.append(QString::fromStdString(m_currentTree->fullPath(id)));
    m_header->setAccessDeniedVisible(!m_deniedFolders.isEmpty());
}

// Ready and any unlisted state fall to the default logo and hint.
void MainWindow::setScanState(int state, const QString& text) {
    switch (state) {
    case Scanning:
        m_emptyState->setContent(themeIconPixmap(QStringLiteral("system-search"), QStyle::SP_BrowserReload),
                                 tr("Scanning…"), {tr("This may take a moment for large volumes.")});
        break;
    case Cancelled:
        m_emptyState->setContent(themeIconPixmap(QStringLiteral("process-stop"), QStyle::SP_DialogCancelButton),
                                 tr("Scan Cancelled"), {tr("Click Scan to try again.")});
        break;
    case Failed:
        m_emptyState->setContent(themeIconPixmap(QStringLiteral("dialog-warning"), QStyle::SP_MessageBoxWarning),
                                 tr("Scan Failed"), {text});
        break;
    default:
        m_emptyState->setContent(EmptyStateWidget::logoPixmap(), tr("Ready to Scan"), EmptyStateWidget::hintText());
        break;
    }
    // Every state shows the empty-state page; results reach the views through
    // refreshDisplayedTree.
    m_resultsStack->setCurrentWidget(m_emptyState);
}

void MainWindow::setStatusText(const QString& text) {
    m_statusText = text;
    m_header->setStatusText(text);
}

// Drops both trees, queued removals and selections, and gives every view a null tree. The filter
// generation is bumped so work stamped with an earlier generation can tell it is out of date.
void MainWindow::emptyViews() {
    m_expandedIds.clear();
    m_currentTree.reset();
    m_displayedTree.reset();
    m_queuedRemovals.clear();
    ++m_filterGeneration;
    m_treeSelection.clear();
    m_fileViewSelection.clear();
    m_nodeModel->setTree(nullptr);
    m_treemapPanel->setTree(nullptr);
    m_fileView->setTree(nullptr);
    m_fileTypes->fileTypesModel()->setStats({}, {});
    updateSelectionSummary();
}
