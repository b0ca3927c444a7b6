/*
 * Builds and wires the main window: the node model and live monitor come first, then the central
 * area (update banner, header, filter panel and tabs holding the tree view, file types, treemap,
 * file view and About page) and the status bar, and only then the signal connections, which need
 * all of those widgets to exist. Saved window, splitter and header states are restored after the
 * widgets are built, and settings then adjust them. An application-wide event filter turns key
 * presses into keypad and Return commands. Hover text, opening from the file list, jumps to bind
 * sources and the grab-and-quit path are handled here too. The destructor and closeEvent settle
 * running jobs, reader threads and removals before the window goes.
 */
#include "ui/mainwindow/MainWindow.h"

#include "ui/mainwindow/FileOperations.h"

#include <QAction>
#include <QApplication>
#include <QAbstractSpinBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QHeaderView>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/AppSettings.h"
#include "app/DirectionalText.h"
#include "app/Elevation.h"
#include "app/ListFont.h"
#include "app/TextMetrics.h"
#include "app/ValueFormat.h"
#include "core/tree/ScanTree.h"
#include "integration/LiveMonitor.h"
#include "ui/dialogs/AccessDeniedDialog.h"
#include "ui/mainwindow/AboutPage.h"
#include "ui/header/HeaderPanel.h"
#include "ui/header/RuleFrame.h"
#include "ui/header/ScanButton.h"
#include "ui/mainwindow/EmptyStateWidget.h"
#include "ui/mainwindow/PageTabs.h"
#include "ui/mainwindow/UpdateBanner.h"
#include "ui/treemap/TreemapColorSettings.h"
#include "ui/treemap/TreemapPanel.h"
#include "ui/treemap/TreemapWidget.h"
#include "ui/views/BindNoteDelegate.h"
#include "ui/views/FileListModel.h"
#include "ui/views/FileTypesModel.h"
#include "ui/views/FileTypesView.h"
#include "ui/views/FileViewPanel.h"
#include "ui/views/FilterPanel.h"
#include "ui/views/HeadingWidth.h"
#include "ui/views/NodeModel.h"
#include "ui/views/PercentBarDelegate.h"
#include "ui/views/RowHeightDelegate.h"

namespace {

// A one-pixel-high separator that stretches across the width; the central layout puts one under
// the header and one under the filter panel.
RuleFrame* horizontalRule(QWidget* parent) {
    auto* rule = new RuleFrame(parent);
    rule->setFixedHeight(1);
    rule->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return rule;
}

// A one-pixel-wide separator that fills the height; the status bar puts these between its labels.
RuleFrame* verticalRule(QWidget* parent) {
    auto* rule = new RuleFrame(parent);
    rule->setFixedWidth(1);
    rule->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    return rule;
}

}  // namespace

// The order matters: the model must exist before buildTreeView sets it on the view, the poll timer
// before its timeout is connected, and both buildCentralArea and buildStatusBar before
// connectFileView uses the summary label.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    // Installed on the application, not on the window, so key presses aimed at any widget,
    // including dialogs, pass through eventFilter; that filter itself checks whether the window is
    // active and whether a modal is open.
    qApp->installEventFilter(this);
    setWindowTitle(QStringLiteral("Hollowmere"));
    const QScreen* screen = QGuiApplication::primaryScreen();
    // With no primary screen, initialWindowSize gets nullopt instead of an available size.
    resize(initialWindowSize(screen ? std::optional(screen->availableGeometry().size()) : std::nullopt));

    m_nodeModel = new NodeModel(this);
    // When "fileGroupMinSize" was never saved, the value is 4.
    m_nodeModel->setFileGroupMinSize(
        AppSettings::instance()->settings()->value(QStringLiteral("fileGroupMinSize"), 4).toInt());
    // A long child list sorted on a worker: the window keeps answering under a busy cursor.
    connect(m_nodeModel, &NodeModel::backgroundSortChanged, m_nodeModel, [](bool running) {
        // Every true must later be followed by a false: override cursors stack, so a missed
        // restore leaves the busy cursor showing.
        if (running)
            QApplication::setOverrideCursor(Qt::BusyCursor);
        else
            QApplication::restoreOverrideCursor();
    });
    m_liveMonitor = new LiveMonitor(this);
    connect(m_liveMonitor, &LiveMonitor::pathsRemovedBytes, this, &MainWindow::removePaths);
    // The full tree lists what a filter hides from the displayed one.
    connect(m_liveMonitor, &LiveMonitor::foldersReplaced, this, [this](const std::vector<std::string>& folders) {
        // Before any tree is loaded, replaced folders are ignored.
        if (m_currentTree)
            removePaths(LiveMonitor::contentsOf(*m_currentTree, folders));
    });
    buildCentralArea();
    // Must come before connectFileView, which connects summaryChanged to m_fileViewSummaryLabel, a
    // label made here.
    buildStatusBar();
    m_pollTimer = new QTimer(this);
    // While it runs, pollProgress is called every 100 ms.
    m_pollTimer->setInterval(100);
    createJobActions();
    createIntegrationActions();

    // Needs m_header from buildCentralArea, and it wires header buttons to the scan and selection
    // handlers.
    connectHeader();
    createElevation();
    connect(m_filterPanel, &FilterPanel::applyRequested, this, &MainWindow::applyFilterPanel);
    connect(m_pollTimer, &QTimer::timeout, this, &MainWindow::pollProgress);
    connect(m_treemapPanel->treemap(), &TreemapWidget::zoomRootChanged, m_treemapPanel, &TreemapPanel::updateTitle);
    connect(m_treemapPanel->treemap(), &TreemapWidget::nodeContextRequested, this,
            [this](uint32_t, const QPoint& globalPos) { showContextMenu(globalPos); });
    connect(m_treeView, &QTreeView::customContextMenuRequested, this,
            [this](const QPoint& pos) { showContextMenu(m_treeView->viewport()->mapToGlobal(pos)); });
    connectFileView();
    connect(m_treeView, &QTreeView::entered, this, &MainWindow::showHoveredPath);
    connect(m_treeView, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        // A row's internalId is its node id, so m_expandedIds keeps node ids rather than model
        // indexes.
        m_expandedIds.insert(uint32_t(index.internalId()));
    });
    connect(m_treeView, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        m_expandedIds.erase(uint32_t(index.internalId()));
    });
    connect(m_fileTypes, &FileTypesView::hideRequested, this,
            [] { AppSettings::instance()->setValue("showFileTypes", false); });
    connect(m_tabs, &QTabWidget::currentChanged, this, &MainWindow::onTabChanged);
    connect(m_fileTypes, &FileTypesView::selectExtensionRequested, this, &MainWindow::selectFilesWithExtension);
    connect(m_fileTypes, &FileTypesView::exportRequested, this, &MainWindow::exportFileTypesCsv);
    connectSelection();
    connect(AppSettings::instance(), &AppSettings::changed, this, &MainWindow::applySettingChange);

    // Both start hidden; restoreWindowState and the tab handler run after this point.
    m_fileViewSummaryLabel->hide();
    m_fileViewRule->hide();

    restoreWindowState();
    setScanState(Ready, QString());
    applyPanelVisibility();
    listfont::install(m_treeView);
    listfont::install(m_fileView->view());
    listfont::install(m_fileTypes);
    m_fileTypes->fileTypesModel()->setPalette(loadTreemapPalette());
    // True when no saved header state existed; showEvent then schedules applyDefaultSplitterSizes.
    m_treeColumnsUnsaved = !restoreHeaderState(m_treeView->header(), "treeHeader");
    QHeaderView* treeHeader = m_treeView->header();
    // Any column restored with another resize mode (Stretch, for example) is put back to
    // Interactive, so every column can be dragged.
    for (int section = 0; section < treeHeader->count(); ++section)
        if (treeHeader->sectionResizeMode(section) != QHeaderView::Interactive)
            treeHeader->setSectionResizeMode(section, QHeaderView::Interactive);
    // A folder column restored narrower than 150 px is widened to 300 px; for example, 90 becomes
    // 300, while 160 stays as it is.
    if (treeHeader->sectionSize(NodeModel::FolderColumn) < 150)
        treeHeader->resizeSection(NodeModel::FolderColumn, 300);
    restoreHeaderState(m_fileView->view()->header(), "fileViewHeader");
    restoreHeaderState(m_fileTypes->header(), "fileTypesHeader");
    applyListOptions();
    applyListFont();
    buildMenus();
    // Deleted at each start, so no earlier selection is carried into this run.
    AppSettings::instance()->settings()->remove(QStringLiteral("lastSelection"));
    m_header->updateSpaceLabels(m_header->selectedPath());
    setStatusText(tr("Ready..."));
    updateWindowTitle();
    connectUpdateChecker();
}

MainWindow::~MainWindow() {
    // A worker waiting for an answer from this thread gets its fallback at once.
    m_guiCalls.close();
    // m_guiCalls was closed first, so a worker that is waiting on this thread cannot block the
    // wait below.
    if (m_jobThread) {
        m_job->progress.cancel = true;
        // A worker stuck in a dead mount is left to finish on its own; it owns what it uses.
        constexpr unsigned long kCancelWaitMs = 3000;
        // A worker that ends within 3 s is deleted here; otherwise it deletes itself when it
        // finishes, and the pointer is cleared either way.
        if (m_jobThread->wait(kCancelWaitMs))
            delete m_jobThread;
        else
            connect(m_jobThread, &QThread::finished, m_jobThread, &QObject::deleteLater);
        m_jobThread = nullptr;
    }
    // A reader whose finish was not handled yet would never be deleted: its queued call dies with us.
    const std::vector<QThread*> readers = std::exchange(m_pendingThreads, {});
    // Readers are waited for without a time limit, one after another.
    for (QThread* thread : readers) {
        thread->wait();
        delete thread;
    }
}

// Top to bottom: the hidden banner, the header, a rule, the filter panel, a rule, then the tabs,
// whose stretch of 1 takes all the height left over.
void MainWindow::buildCentralArea() {
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_banner = new UpdateBanner(central);
    m_banner->hide();
    layout->addWidget(m_banner);
    m_header = new HeaderPanel(central);
    layout->addWidget(m_header);
    m_headerRule = horizontalRule(central);
    layout->addWidget(m_headerRule);
    m_filterPanel = new FilterPanel(central);
    layout->addWidget(m_filterPanel);
    m_filterRule = horizontalRule(central);
    layout->addWidget(m_filterRule);

    // Must come before m_treeView is added to the results stack below.
    buildTreeView();
    m_fileView = new FileViewPanel;
    m_fileTypes = new FileTypesView;
    m_treemapPanel = new TreemapPanel;
    // Layouts and statistics of large trees are made on a worker; the file types take
    // the treemap's statistics when they are ready.
    m_treemapPanel->treemap()->setBackgroundBuilds(true);
    connect(m_treemapPanel->treemap(), &TreemapWidget::statisticsReady, this, &MainWindow::fillFileTypes);
    m_emptyState = new EmptyStateWidget;
    // Page 0 is the empty state and page 1 the tree; isEmptyPageShown compares against the current
    // widget.
    m_resultsStack = new QStackedWidget;
    m_resultsStack->addWidget(m_emptyState);
    m_resultsStack->addWidget(m_treeView);

    // Results on the left and file types on the right. The stretch factors give extra width to the
    // results only, and panes cannot be dragged to nothing.
    m_topSplit = new QSplitter(Qt::Horizontal);
    m_topSplit->addWidget(m_resultsStack);
    m_topSplit->addWidget(m_fileTypes);
    m_topSplit->setStretchFactor(0, 1);
    m_topSplit->setStretchFactor(1, 0);
    m_topSplit->setSizes({650, 350});
    m_topSplit->setChildrenCollapsible(false);
    // The tree and file types sit above the treemap, and extra height is shared between them
    // equally.
    m_mainSplit = new QSplitter(Qt::Vertical);
    m_mainSplit->addWidget(m_topSplit);
    m_mainSplit->addWidget(m_treemapPanel);
    m_mainSplit->setStretchFactor(0, 1);
    m_mainSplit->setStretchFactor(1, 1);
    m_mainSplit->setSizes({620, 380});

    m_tabs = new PageTabs(central);
    m_tabs->setDocumentMode(true);
    m_tabs->addTab(m_mainSplit, tr("Tree View"));
    m_tabs->addTab(m_fileView, tr("File View"));
    // The About page is made without a parent; adding it to the tab widget reparents it.
    m_tabs->addTab(createAboutPage(nullptr), tr("About"));
    layout->addWidget(m_tabs, 1);
    setCentralWidget(central);
}

void MainWindow::buildTreeView() {
    QSettings* settings = AppSettings::instance()->settings();
    m_treeView = new FolderTreeView;
    m_treeView->setModel(m_nodeModel);
    // The view calls this handler to expand all rows below an index, and the window does that
    // work.
    m_treeView->expandBelowHandler = [this](const QModelIndex& index) { expandBelow(index); };
    // The rows an expansion still has to open belong to the rows the view drops.
    connect(m_nodeModel, &QAbstractItemModel::modelAboutToBeReset, this, &MainWindow::stopExpansion);
    connect(m_treeView, &FolderTreeView::editorOpened, this, [this](const QModelIndex& index) {
        // Only the name column records a place. FileOperations::rename later refuses an edit
        // unless the item is still where this record says it was.
        if (index.column() == NodeModel::FolderColumn)
            recordRenamePlace(uint32_t(index.internalId()));
    });
    // Editing opens only with the edit key, because double-click is kept for toggling expansion.
    m_treeView->setEditTriggers(QAbstractItemView::EditKeyPressed);
    m_treeView->setDragDropMode(QAbstractItemView::DragOnly);
    // Drag and rename are both on when their settings are absent.
    m_treeView->setDragEnabled(settings->value(QStringLiteral("enableDragDrop"), true).toBool());
    m_treeView->setContextMenuPolicy(Qt::CustomContextMenu);
    m_nodeModel->renameEnabled = settings->value(QStringLiteral("enableRename"), true).toBool();
    // The model gets renameNode's answer back; the file view uses the same handler, so both lists
    // rename the same way.
    m_nodeModel->renameHandler = [this](uint32_t id, const QString& name) { return renameNode(id, name); };
    // The window's handler toggles; the view's own toggle would undo it.
    m_treeView->setExpandsOnDoubleClick(false);
    connect(m_treeView, &QTreeView::doubleClicked, this, &MainWindow::toggleExpanded);
    m_treeView->setUniformRowHeights(true);
    m_treeView->setAlternatingRowColors(true);
    m_treeView->setAllColumnsShowFocus(true);
    m_treeView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_treeView->setMouseTracking(true);
    QHeaderView* treeHeader = m_treeView->header();
    treeHeader->setStretchLastSection(false);
    treeHeader->setSectionResizeMode(QHeaderView::Interactive);
    // The sort indicator is set before sorting is enabled, so the first sort is by allocated size,
    // largest first.
    treeHeader->setSortIndicator(NodeModel::AllocatedColumn, Qt::DescendingOrder);
    m_treeView->setSortingEnabled(true);
    treeHeader->setMinimumSectionSize(40);
    treeHeader->setFixedHeight(28);
    treeHeader->setFont(smallerFont(false));
    m_treeView->setItemDelegate(new RowHeightDelegate(m_treeView));
    m_treeView->setItemDelegateForColumn(NodeModel::PercentColumn, new PercentBarDelegate(m_treeView, false));
    m_treeView->setItemDelegateForColumn(
        NodeModel::FolderColumn,
        new BindNoteDelegate(m_treeView, [this](const QModelIndex& index) { selectBindSource(index); }));
    // One starting width per column in NodeModel column order; the array holds nine entries and
    // has to cover ColumnCount.
    int widths[] = {224, 72, 87, 92, 88, 79, 79, 140, 40};
    // The date column never starts narrower than a two-digit day and hour in the list's font.
    const int dateWidth = m_treeView->fontMetrics().horizontalAdvance(formatDateTime(1766534399)) + 16;
    widths[NodeModel::ModifiedColumn] = std::max(widths[NodeModel::ModifiedColumn], dateWidth);
    // Each column is sized from its entry through resizeSectionToFit.
    for (int column = 0; column < NodeModel::ColumnCount; ++column)
        resizeSectionToFit(treeHeader, column, widths[column]);
}

void MainWindow::connectHeader() {
    connect(m_header, &HeaderPanel::scanRequested, this, &MainWindow::onScanClicked);
    connect(m_header, &HeaderPanel::stopRequested, this, &MainWindow::stopJob);
    connect(m_header, &HeaderPanel::filterPanelToggled, this,
            [](bool shown) { AppSettings::instance()->setValue("showFilterPanel", shown); });
    connect(m_header, &HeaderPanel::selectFolderRequested, this, &MainWindow::chooseFolder);
    connect(m_header, &HeaderPanel::selectCsvRequested, this, &MainWindow::chooseCsvFile);
    connect(m_header, &HeaderPanel::selectMftRequested, this, &MainWindow::chooseMftFile);
    connect(m_header, &HeaderPanel::selectMultipleRequested, this, &MainWindow::chooseMultiple);
    connect(m_header, &HeaderPanel::selectionChanged, this, &MainWindow::onSourceSelected);
    connect(m_header, &HeaderPanel::accessDeniedClicked, this, &MainWindow::showAccessDenied);
    // The volume's sizes come after the tree may be shown: the free-space strip follows them.
    connect(m_header, &HeaderPanel::spaceAnswered, this, [this] {
        // First the volume's total size, then its free space.
        const std::pair<uint64_t, uint64_t> space{m_header->spaceTotal(), m_header->spaceFree()};
        // setDiskSpace runs only when a tree is shown and the pair has changed; the selection
        // summary is refreshed either way.
        if (m_displayedTree && space != m_treemapSpace) {
            m_treemapSpace = space;
            m_treemapPanel->treemap()->setDiskSpace(space.first, space.second);
        }
        updateSelectionSummary();
    });
    m_header->setElevated(isElevated());
}

void MainWindow::connectFileView() {
    QSettings* settings = AppSettings::instance()->settings();
    connect(m_fileView, &FileViewPanel::nodeHovered, this, &MainWindow::showHoveredId);
    connect(m_fileView, &FileViewPanel::summaryChanged, m_fileViewSummaryLabel, &QLabel::setText);
    connect(m_fileView, &FileViewPanel::nodeDoubleClicked, this, &MainWindow::openFromFileList);
    m_fileView->model()->setRenameEnabled(settings->value(QStringLiteral("enableRename"), true).toBool());
    m_fileView->setDragEnabled(settings->value(QStringLiteral("enableDragDrop"), true).toBool());
    m_fileView->model()->setRenameHandler([this](uint32_t id, const QString& name) { return renameNode(id, name); });
    // As in the tree, the place is recorded when the name editor opens, so a later rename can
    // check that the item has not moved.
    connect(m_fileView, &FileViewPanel::nameEditorOpened, this, &MainWindow::recordRenamePlace);
    connect(m_fileView, &FileViewPanel::contextMenuRequested, this, &MainWindow::showContextMenu);
}

// Left to right: the selection label (fixed at 450 px), a rule, the hidden filter label and its
// rule, the hover label (stretch 1, so it takes the free width), a rule, and the file view summary
// (fixed at 400 px).
void MainWindow::buildStatusBar() {
    QStatusBar* bar = statusBar();
    bar->setSizeGripEnabled(false);
    bar->setMinimumHeight(28);
    m_selectionLabel = new QLabel(bar);
    m_selectionLabel->setTextFormat(Qt::PlainText);
    m_selectionLabel->setFixedWidth(450);
    bar->addWidget(m_selectionLabel);
    bar->addWidget(verticalRule(bar));
    m_filterLabel = new QLabel(bar);
    m_filterLabel->setTextFormat(Qt::PlainText);
    m_filterLabel->setMaximumWidth(400);
    m_filterLabel->hide();
    bar->addWidget(m_filterLabel);
    m_filterLabelRule = verticalRule(bar);
    m_filterLabelRule->hide();
    bar->addWidget(m_filterLabelRule);
    m_hoverLabel = new QLabel(bar);
    m_hoverLabel->setTextFormat(Qt::PlainText);
    bar->addWidget(m_hoverLabel, 1);
    m_fileViewRule = verticalRule(bar);
    bar->addWidget(m_fileViewRule);
    m_fileViewSummaryLabel = new QLabel(bar);
    m_fileViewSummaryLabel->setTextFormat(Qt::PlainText);
    m_fileViewSummaryLabel->setFixedWidth(400);
    bar->addWidget(m_fileViewSummaryLabel);
}

void MainWindow::createJobActions() {
    m_escapeAction = new QAction(tr("Cancel Scan"), this);
    // The action starts disabled and is added to the window so its shortcut works there; the
    // trigger still checks isJobRunning before stopping anything.
    m_escapeAction->setShortcut(QKeySequence(Qt::Key_Escape));
    m_escapeAction->setEnabled(false);
    connect(m_escapeAction, &QAction::triggered, this, [this] {
        if (isJobRunning())
            stopJob();
    });
    addAction(m_escapeAction);
}

void MainWindow::showHoveredPath(const QModelIndex& index) {
    if (!index.isValid() || !m_displayedTree) {
        m_hoverLabel->clear();
        return;
    }
    // A group row's label holds its folder's path isolated already.
    const uint32_t id = uint32_t(index.internalId());
    const QString path = m_nodeModel->pathOf(id);
    m_hoverLabel->setText(id < m_displayedTree->nodeCount ? isolatePath(path) : isolateText(path));
}

void MainWindow::showHoveredId(int64_t id) {
    // A negative id, an id past the last node, or no tree at all clears the label; for example, -1
    // clears it.
    if (id < 0 || !m_displayedTree || id >= int64_t(m_displayedTree->nodeCount)) {
        m_hoverLabel->clear();
        return;
    }
    m_hoverLabel->setText(isolatePath(QString::fromStdString(m_displayedTree->fullPath(uint32_t(id)))));
}

void MainWindow::openFromFileList(uint32_t id) {
    // Nothing happens when double-click opening is turned off (it is on by default), the id is out
    // of range, or the node is marked Removed.
    if (!m_displayedTree || id >= m_displayedTree->nodeCount
        || !AppSettings::instance()->settings()->value(QStringLiteral("enableDoubleClickOpen"), true).toBool())
        return;
    const svl::ScanNode& node = m_displayedTree->node(id);
    if (node.flags & svl::NodeFlag::Removed)
        return;
    const QString path = QString::fromStdString(m_displayedTree->fullPath(id));
    // A folder is shown in the file manager and a file is opened; either action may be unset, and
    // then nothing happens.
    if (node.isFolder()) {
        if (fileActions.showInFileManager)
            fileActions.showInFileManager({path});
    } else if (fileActions.open) {
        fileActions.open(path);
    }
}

void MainWindow::toggleExpanded(const QModelIndex& index) {
    // Expansion is kept on column 0, so a double-click on any column toggles that column's index;
    // rows without children are ignored.
    const QModelIndex first = index.siblingAtColumn(0);
    if (!first.isValid() || !m_nodeModel->hasChildren(first))
        return;
    m_treeView->setExpanded(first, !m_treeView->isExpanded(first));
}

void MainWindow::selectBindSource(const QModelIndex& index) {
    if (!m_displayedTree || !index.isValid())
        return;
    // The call returns quietly when the node has no bind source, when the source path is not in
    // the tree (findPath is negative), or when the source has no row in the model.
    const auto source = m_displayedTree->bindSources.find(uint32_t(index.internalId()));
    if (source == m_displayedTree->bindSources.end())
        return;
    const int64_t id = m_displayedTree->findPath(source->second.data(), source->second.size());
    if (id < 0)
        return;
    const QModelIndex target = m_nodeModel->indexForId(uint32_t(id));
    if (!target.isValid())
        return;
    m_treeView->setCurrentIndex(target);
    m_treeView->scrollTo(target);
}

void MainWindow::showFileViewPage() {
    m_tabs->setCurrentWidget(m_fileView);
}

void MainWindow::showAccessDenied() {
    if (m_deniedFolders.isEmpty())
        return;
    AccessDeniedDialog dialog(m_deniedFolders, isElevated(), this);
    dialog.exec();
}

bool MainWindow::isEmptyPageShown() const {
    return m_resultsStack->currentWidget() == m_emptyState;
}

void MainWindow::scheduleGrab() {
    // The first check comes 600 ms after the call.
    QTimer::singleShot(600, this, &MainWindow::grabWhenIdle);
}

void MainWindow::grabWhenIdle() {
    // Checks again every 100 ms while readers, a job, the file view or the treemap are still busy;
    // once all are idle it waits 400 ms, saves the grab if a path was given, and quits.
    if (!m_pendingThreads.empty() || m_jobThread || m_fileView->isBusy()
        || m_treemapPanel->treemap()->resizePending() || m_treemapPanel->treemap()->buildPending()) {
        QTimer::singleShot(100, this, &MainWindow::grabWhenIdle);
        return;
    }
    QTimer::singleShot(400, this, [this] {
        if (!m_grabImagePath.isEmpty())
            grab().save(m_grabImagePath);
        quitApplication();
    });
}

void MainWindow::quitApplication() {
    // When quitHook is set, it replaces QApplication::quit.
    if (quitHook)
        quitHook();
    else
        QApplication::quit();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Events other than key presses go on to the base filter unchanged.
    if (event->type() != QEvent::KeyPress)
        return QMainWindow::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    QWidget* focus = QApplication::focusWidget();
    ReturnKeyContext context;
    context.windowActive = isActiveWindow();
    context.modalOpen = QApplication::activeModalWidget() != nullptr;
    context.key = key->key();
    context.autoRepeat = key->isAutoRepeat();
    context.modifiers = key->modifiers();
    context.watchedIsFocus = focus && watched == focus;
    // The editor set includes buttons and combo boxes that cannot be edited, while focusTakesText
    // counts only widgets that accept typing; for example, a non-editable combo is an editor that
    // takes no text.
    context.focusIsEditor = qobject_cast<QLineEdit*>(focus) || qobject_cast<QAbstractButton*>(focus)
                            || qobject_cast<QComboBox*>(focus) || qobject_cast<QAbstractSpinBox*>(focus)
                            || qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus);
    const auto* combo = qobject_cast<QComboBox*>(focus);
    context.focusTakesText = qobject_cast<QLineEdit*>(focus) || (combo && combo->isEditable())
                             || qobject_cast<QAbstractSpinBox*>(focus) || qobject_cast<QTextEdit*>(focus)
                             || qobject_cast<QPlainTextEdit*>(focus);
    context.focusInWindow = focus && (focus == this || isAncestorOf(focus));
    context.focusOnResults = focus && (focus == m_treeView || focus == m_fileView->view()
                                       || focus == m_treemapPanel->treemap());
    context.hasSelection = !currentSelection().empty();
    context.jobRunning = m_jobThread != nullptr;
    context.scanButtonEnabled = m_header->scanButton()->isEnabled();
    // Keypad commands are tried before the Return key actions; returning true consumes the key, so
    // the focused widget never gets it.
    switch (keypadCommand(context)) {
    case KeypadCommand::SelectParent:
        selectParent();
        return true;
    case KeypadCommand::ReselectChild:
        reselectChild();
        return true;
    case KeypadCommand::ZoomTreemap:
        zoomTreemapToSelection();
        return true;
    case KeypadCommand::UnzoomTreemap:
        m_treemapPanel->treemap()->zoomOut();
        return true;
    case KeypadCommand::None:
        break;
    }
    switch (returnKeyAction(context)) {
    case ReturnKeyAction::Open:
        openSelection();
        return true;
    case ReturnKeyAction::Scan:
        m_header->scanButton()->click();
        return true;
    // The key is consumed without doing anything.
    case ReturnKeyAction::Swallow:
        return true;
    case ReturnKeyAction::Pass:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Runs on a zero-delay timer, so the default sizes are applied on a later pass of the event
    // loop, after the show has finished.
    if (m_topSplitUnsaved || m_mainSplitUnsaved || m_treeColumnsUnsaved)
        QTimer::singleShot(0, this, &MainWindow::applyDefaultSplitterSizes);
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // Each move restarts the timer, so the state is saved only once moves pause; before the timer
    // exists, nothing is scheduled.
    if (m_stateSaveTimer)
        m_stateSaveTimer->start();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (m_stateSaveTimer)
        m_stateSaveTimer->start();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The close is refused and cancel is set; m_closeAfterRemoval tells the removal's end to close
    // the window.
    if (m_removal) {
        // The removal stops before its next item, and the window closes once it did.
        m_removal->cancel.store(true);
        m_closeAfterRemoval = true;
        event->ignore();
        return;
    }
    m_closeAfterRemoval = false;
    // The window state is saved before the job is given up.
    saveWindowState();
    m_guiCalls.close();
    // A job is given up, not waited for: its worker may wait in the kernel on a mount that
    // never answers, and the process must end all the same.
    if (m_jobThread) {
        // The poll timer is stopped first, so pollProgress no longer reads the job after it is
        // left.
        m_pollTimer->stop();
        leaveJobThread();
    }
    QMainWindow::closeEvent(event);
}
