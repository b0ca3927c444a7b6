/*
 * Shows the scan tree as a flat list of files, and optionally folders, that can be searched,
 * sorted and grouped by duplicates, with each search run on a thread of its own. Every option
 * change ends in refreshNow, which bumps a shared generation counter, starts a thread running
 * m_runner, and queues a Delivery or a failure back to applyResult or applyFailure. Those two drop
 * anything whose generation or tree no longer matches. Duplicate groups found by one run are
 * cached per tree and method and handed to later runs. FileListView replaces Qt's Select All and
 * drag so both stay quick over a million rows, and the id and selection queries read the model's
 * id vector directly.
 */
#include "ui/views/FileViewPanel.h"

#include "app/AppSettings.h"
#include "app/DirectionalText.h"
#include "app/QtRegexMatcher.h"
#include "app/TextMetrics.h"
#include "app/ValueFormat.h"
#include "core/analysis/Filter.h"
#include "core/tree/ScanTree.h"
#include "core/tree/SelectionTotals.h"
#include "ui/mainwindow/EmptyStateWidget.h"
#include "ui/views/FileListModel.h"
#include "ui/views/FileUrlList.h"
#include "ui/views/FilterField.h"
#include "ui/views/HeadingWidth.h"
#include "ui/views/HighlightDelegate.h"
#include "ui/views/PercentBarDelegate.h"
#include "ui/views/RowDrag.h"
#include "ui/views/WrappingRow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDrag>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelection>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QRadioButton>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QTreeView>

#include <exception>
#include <unordered_set>

namespace {

// One default width per model column, in column order, each applied through resizeSectionToFit.
constexpr int kColumnWidths[FileListModel::ColumnCount] = {309, 488, 63, 100, 100, 140, 40, 80, 90};
// The choices after ALL; restoreSettings maps a stored count to the first choice at or above it.
constexpr int kMaxFilesChoices[] = {100, 1000, 10000, 100000};

QSettings* store() { return AppSettings::instance()->settings(); }

// Drawn in the palette's role rather than a copied colour, so a scheme switch reaches it.
QLabel* placeholderLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The list view with Select All and a drag that stay quick for a million rows. Qt's own
// Select All walks every shown row to build its ranges; here it is one range of the top-level
// rows plus one per expanded duplicate row. Qt's own drag lists every selected cell, asks each
// for its flags and measures each for the drag picture, which holds the window for seconds;
// here the URLs come from the panel's selected rows and the picture from the selected rows on
// screen.
class FileListView : public QTreeView {
public:
    explicit FileListView(FileViewPanel* panel) : QTreeView(panel), m_panel(panel) {}

    void selectAll() override {
        auto* list = static_cast<FileListModel*>(model());
        const int rows = list->rowCount();
        if (selectionMode() == SingleSelection || selectionMode() == NoSelection || rows == 0)
            return;
        const int last = FileListModel::ColumnCount - 1;
        // One range over every top-level row and every column; with the Rows flag this selects
        // each top-level row once.
        QItemSelection all(list->index(0, 0), list->index(rows - 1, last));
        // Child rows are added only when duplicates are grouped, and only under expanded parents,
        // so collapsed children stay unselected.
        if (list->duplicates()) {
            const std::vector<uint32_t>& ids = list->ids();
            for (int row = 0; row < rows; ++row) {
                // ids is indexed by top-level row, so rows without duplicates are skipped without
                // building an index.
                if (list->duplicateCount(ids[size_t(row)]) == 0)
                    continue;
                const QModelIndex parent = list->index(row, 0);
                if (isExpanded(parent))
                    all.append(QItemSelectionRange(list->index(0, 0, parent),
                                                   list->index(list->rowCount(parent) - 1, last, parent)));
            }
        }
        // ClearAndSelect replaces whatever was selected, so a second Select All does not stack
        // ranges.
        selectionModel()->select(all, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

protected:
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override {
        // Qt answers true also for events its delegate took without opening anything.
        const bool editing = state() == EditingState;
        if (!QTreeView::edit(index, trigger, event))
            return false;
        // Only a change into EditingState on the name column counts as an editor opening; the
        // state read before the call rules out an editor that was already open.
        if (!editing && state() == EditingState && index.column() == FileListModel::NameColumn)
            emit m_panel->nameEditorOpened(static_cast<FileListModel*>(model())->nodeId(index));
        return true;
    }
    void mousePressEvent(QMouseEvent* event) override {
        QTreeView::mousePressEvent(event);
        const QModelIndex pressed = indexAt(event->position().toPoint());
        // Read after the base handler has updated the selection, so a press that selects a row
        // also arms a drag from it.
        m_pressedOnSelection = pressed.isValid() && selectionModel()->isSelected(pressed);
    }
    // A move with the button held over a selected row arms the drag, as Qt's view does, but
    // without first listing every selected cell to learn that the selection is not empty.
    void mouseMoveEvent(QMouseEvent* event) override {
        if (m_pressedOnSelection && state() == NoState && dragEnabled() && event->buttons() != Qt::NoButton) {
            // Cleared so the drag is armed once per press.
            m_pressedOnSelection = false;
            // In DraggingState, the base view's next move starts the drag once the pointer passes
            // the drag distance; this move is not passed on.
            setState(DraggingState);
            return;
        }
        QTreeView::mouseMoveEvent(event);
    }
    void startDrag(Qt::DropActions supportedActions) override {
        // No mime data means an empty selection, and no drag starts.
        QMimeData* mime = m_panel->dragMimeData();
        if (!mime)
            return;
        execRowDrag(this, mime, supportedActions);
    }

private:
    FileViewPanel* m_panel;
    bool m_pressedOnSelection = false;
};

}  // namespace

// What a finished run hands to the GUI thread.
struct FileViewPanel::Delivery {
    // The tree the search ran on; applyResult compares it with m_tree so a result for a replaced
    // tree is dropped.
    std::shared_ptr<svl::ScanTree> tree;
    // The counter value this run was started with; it still equals m_generation only if no later
    // request was made.
    int generation = 0;
    SearchResult result;
    // The method the duplicates were found with, kept as part of the cache key.
    int dupMethod = 0;
    std::shared_ptr<const svl::Filter> filter;  // decoded for this request; carries its full-path flag
};

// The counter is shared so that each job holds its own reference to it; m_runner starts as
// runSearch and is copied into each job.
FileViewPanel::FileViewPanel(QWidget* parent)
    : QWidget(parent), m_generation(std::make_shared<std::atomic<int>>(0)), m_runner(runSearch) {
    m_fileNameOnlyRadio = new QRadioButton(tr("Match file name only"), this);
    m_entirePathRadio = new QRadioButton(tr("Match entire path"), this);
    // Not the tree's column of folder counts, which some languages call "Subfolders".
    m_foldersCheck = new QCheckBox(tr("Folders", "file list option: folders are listed too"), this);
    m_maxFilesCombo = new QComboBox(this);
    m_maxFilesCombo->setObjectName(QStringLiteral("maxFilesCombo"));
    // Data 0 stands for no limit; refreshNow turns any value below 1 into -1.
    m_maxFilesCombo->addItem(tr("ALL"), 0);
    for (int n : kMaxFilesChoices)
        m_maxFilesCombo->addItem(formatNumber(uint64_t(n)), n);
    m_dupMethodCombo = new QComboBox(this);
    m_dupMethodCombo->setObjectName(QStringLiteral("dupMethodCombo"));
    m_dupMethodCombo->addItem(tr("Don't locate duplicates"), 0);
    m_dupMethodCombo->addItem(tr("Locate by Name, Size"), 1);
    m_dupMethodCombo->addItem(tr("Locate by Name, Size, Date"), 2);
    m_dupsOnlyCheck = new QCheckBox(tr("Duplicates only"), this);
    m_locatingLabel = placeholderLabel(tr("Locating duplicates\u2026"), this);
    m_locatingLabel->hide();
    m_fileNameOnlyRadio->setChecked(true);
    m_foldersCheck->setChecked(true);
    // Index 2 is 1000 files here and name, size and date in the duplicate combo; restoreSettings
    // replaces both, and its defaults give the same entries.
    m_maxFilesCombo->setCurrentIndex(2);
    m_dupMethodCombo->setCurrentIndex(2);

    // Search options, then the duplicate options, which go to a second line when narrow.
    auto* searchGroup = new QWidget(this);
    auto* search = new QHBoxLayout(searchGroup);
    search->setContentsMargins(0, 0, 0, 0);
    search->addWidget(m_fileNameOnlyRadio);
    search->addWidget(m_entirePathRadio);
    search->addWidget(m_foldersCheck);
    search->addSpacing(12);
    search->addWidget(placeholderLabel(tr("Max files:"), searchGroup));
    search->addWidget(m_maxFilesCombo);
    auto* duplicateGroup = new QWidget(this);
    auto* duplicates = new QHBoxLayout(duplicateGroup);
    duplicates->setContentsMargins(0, 0, 0, 0);
    duplicates->addWidget(placeholderLabel(tr("Duplicate Files:"), duplicateGroup));
    duplicates->addWidget(m_dupMethodCombo);
    duplicates->addWidget(m_dupsOnlyCheck);
    duplicates->addStretch();
    duplicates->addWidget(m_locatingLabel);
    auto* options = new WrappingRow(searchGroup, duplicateGroup, this);

    m_searchField = new FilterField("fileSearchHistoryJSON", this, FilterFieldStyle::Rounded);
    m_model = new FileListModel(this);
    // The hook given to the model stops and waits for running searches, and stopSearches then
    // queues the interrupted request again.
    m_model->setBeforeTreeEdit([this] { stopSearches(); });
    m_view = new FileListView(this);
    m_view->setModel(m_model);
    m_view->setRootIsDecorated(false);
    m_view->setUniformRowHeights(true);
    m_view->setAlternatingRowColors(true);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Editing opens only on the edit key; FileListView::edit reports when a name editor opens.
    m_view->setEditTriggers(QAbstractItemView::EditKeyPressed);
    m_view->setDragDropMode(QAbstractItemView::DragOnly);
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    m_view->setMouseTracking(true);
    // Lets eventFilter clear the hovered node when the pointer leaves the rows.
    m_view->viewport()->installEventFilter(this);
    QHeaderView* header = m_view->header();
    // At each paint the header asks whether its columns are wholly selected, which reads
    // every row's flags: seconds with millions of rows selected. It marks no columns, so it
    // gets a selection of its own that stays empty.
    header->setSelectionModel(new QItemSelectionModel(m_model, header));
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    // The first search sorts by allocated size, largest first; refreshNow reads the sort from the
    // header each time.
    header->setSortIndicator(FileListModel::AllocatedColumn, Qt::DescendingOrder);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(40);
    header->setFixedHeight(28);
    header->setFont(smallerFont(false));
    for (int column = 0; column < FileListModel::ColumnCount; ++column)
        resizeSectionToFit(header, column, kColumnWidths[column]);
    // Name and path columns get the highlight delegate, which asks highlightSpans for the spans to
    // mark.
    m_view->setItemDelegate(new RowHeightDelegate(m_view));
    auto* highlight = new HighlightDelegate([this](const QModelIndex& index) { return highlightSpans(index); }, m_view);
    m_view->setItemDelegateForColumn(FileListModel::NameColumn, highlight);
    m_view->setItemDelegateForColumn(FileListModel::PathColumn, highlight);
    m_view->setItemDelegateForColumn(FileListModel::PercentColumn, new PercentBarDelegate(m_view, true));

    m_emptyPage = new EmptyStateWidget(this);
    m_emptyPage->setContent(EmptyStateWidget::logoPixmap(), tr("No Scan Results"), EmptyStateWidget::hintText());
    m_pages = new QStackedWidget(this);
    m_pages->addWidget(m_emptyPage);
    // The empty page comes first; setTree switches to the view only for a tree that has nodes.
    m_pages->addWidget(m_view);
    m_pages->setCurrentWidget(m_emptyPage);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(options);
    layout->addWidget(m_searchField);
    layout->addWidget(m_pages, 1);

    m_debounceTimer = new QTimer(this);
    m_debounceTimer->setSingleShot(true);
    // The search runs 250 ms after the last keystroke; submitting the field runs it at once.
    m_debounceTimer->setInterval(250);

    // Called before the connections below, so restoring the controls neither starts a search nor
    // writes the settings back.
    restoreSettings();
    // Hides the duplicate columns and disables Duplicates only while no method is chosen.
    applyDuplicateControls();
    m_model->setSortColumn(header->sortIndicatorSection());

    connect(m_debounceTimer, &QTimer::timeout, this, &FileViewPanel::refreshNow);
    connect(m_searchField, &FilterField::textChanged, this, [this] {
        // m_busy marks a pending request from the first keystroke, which stopSearches' rerun and
        // refreshRows both consult.
        m_busy = true;
        m_debounceTimer->start();
    });
    connect(m_searchField, &FilterField::submitted, this, &FileViewPanel::refreshNow);
    // Only one radio is connected: both emit toggled when the choice flips, and one refresh is
    // enough.
    connect(m_fileNameOnlyRadio, &QRadioButton::toggled, this, &FileViewPanel::refreshNow);
    connect(m_foldersCheck, &QCheckBox::toggled, this, &FileViewPanel::refreshNow);
    connect(m_maxFilesCombo, &QComboBox::currentIndexChanged, this, &FileViewPanel::refreshNow);
    connect(m_dupsOnlyCheck, &QCheckBox::toggled, this, &FileViewPanel::refreshNow);
    connect(m_dupMethodCombo, &QComboBox::currentIndexChanged, this, [this] {
        applyDuplicateControls();
        refreshNow();
    });
    // As above, one radio covers both for saving.
    connect(m_entirePathRadio, &QRadioButton::toggled, this, &FileViewPanel::saveSettings);
    connect(m_foldersCheck, &QCheckBox::toggled, this, &FileViewPanel::saveSettings);
    connect(m_maxFilesCombo, &QComboBox::currentIndexChanged, this, &FileViewPanel::saveSettings);
    connect(m_dupMethodCombo, &QComboBox::currentIndexChanged, this, &FileViewPanel::saveSettings);
    connect(m_dupsOnlyCheck, &QCheckBox::toggled, this, &FileViewPanel::saveSettings);
    // A new sort is applied by running the search again, which reads the column and direction from
    // the header.
    connect(header, &QHeaderView::sortIndicatorChanged, this, [this](int section) {
        refreshNow();
        m_model->setSortColumn(section);
    });
    connect(m_view, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
        // Node ids are acted on only while the model's rows come from the current tree.
        if (!index.isValid() || !rowsBelongToTree())
            return;
        emit nodeDoubleClicked(m_model->nodeId(index));
        const QModelIndex first = index.siblingAtColumn(0);
        // Children hang off column 0, so a double-click elsewhere in a duplicate row toggles that
        // row through its first cell.
        if (index.column() != 0 && m_model->hasChildren(first))
            m_view->setExpanded(first, !m_view->isExpanded(first));
    });
    connect(m_view, &QTreeView::customContextMenuRequested, this,
            [this](const QPoint& pos) { emit contextMenuRequested(m_view->viewport()->mapToGlobal(pos)); });
    connect(m_view, &QTreeView::entered, this, [this](const QModelIndex& index) {
        // -1 means no node under the pointer; ids are widened to int64_t so every uint32_t id fits
        // beside it.
        m_lastHovered = index.isValid() && rowsBelongToTree() ? int64_t(m_model->nodeId(index)) : -1;
        emit nodeHovered(m_lastHovered);
    });
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Sends every selected id on each change, then the current row's node when it belongs to
        // the current tree.
        emit selectionChanged(selectedIds());
        const QModelIndex current = m_view->currentIndex();
        if (current.isValid() && rowsBelongToTree())
            emit nodeSelected(m_model->nodeId(current));
    });
    // A model reset clears the selection without selectionChanged, so listeners are sent the now
    // empty list here.
    connect(m_model, &FileListModel::modelReset, this, [this] { emit selectionChanged(selectedIds()); });
    connect(AppSettings::instance(), &AppSettings::changed, this, [this](const QString& key) {
        // These settings change only how values are formatted, so a repaint is enough and no new
        // search runs.
        if (key == QLatin1String("displayMode") || key == QLatin1String("unitBase") ||
            key == QLatin1String("decimalPlaces"))
            m_view->viewport()->update();
    });
}

FileViewPanel::~FileViewPanel() {
    // Bumping the counter marks any result still on its way as stale, and every thread is waited
    // for before the members it reaches through this go away.
    m_generation->fetch_add(1);
    waitForThreads();
}

void FileViewPanel::restoreSettings() {
    const QSettings* s = store();
    (s->value(QStringLiteral("fileViewMatchPath"), false).toBool() ? m_entirePathRadio : m_fileNameOnlyRadio)
        ->setChecked(true);
    m_foldersCheck->setChecked(s->value(QStringLiteral("fileViewFolders"), true).toBool());
    const int maxFiles = s->value(QStringLiteral("fileViewMaxFiles"), 1000).toInt();
    // A stored count that matches no choice rounds up to the next larger one, and 0, negatives or
    // counts above the largest choice fall back to ALL: 500 selects 1000, and 200000 selects ALL.
    int maxIndex = 0;
    if (maxFiles > 0)
        for (int i = 1; i < m_maxFilesCombo->count(); ++i)
            if (m_maxFilesCombo->itemData(i).toInt() >= maxFiles) {
                maxIndex = i;
                break;
            }
    m_maxFilesCombo->setCurrentIndex(maxIndex);
    // Clamped so that a stored value outside 0 to 2 still names an entry.
    m_dupMethodCombo->setCurrentIndex(std::clamp(s->value(QStringLiteral("fileViewDupMethod"), 2).toInt(), 0, 2));
    m_dupsOnlyCheck->setChecked(s->value(QStringLiteral("fileViewDupsOnly"), false).toBool());
    setDragEnabled(s->value(QStringLiteral("enableDragDrop"), true).toBool());
}

void FileViewPanel::saveSettings() {
    AppSettings* settings = AppSettings::instance();
    // With saving off, changes stay in the controls only.
    if (!settings->saveEnabled())
        return;
    settings->setValue("fileViewMatchPath", m_entirePathRadio->isChecked());
    settings->setValue("fileViewFolders", m_foldersCheck->isChecked());
    settings->setValue("fileViewMaxFiles", m_maxFilesCombo->currentData().toInt());
    // The index is saved, as restoreSettings reads it back; here it equals the item data.
    settings->setValue("fileViewDupMethod", m_dupMethodCombo->currentIndex());
    settings->setValue("fileViewDupsOnly", m_dupsOnlyCheck->isChecked());
}

void FileViewPanel::applyDuplicateControls() {
    // Data 0 is the don't-locate entry.
    const bool locate = m_dupMethodCombo->currentData().toInt() != 0;
    m_dupsOnlyCheck->setEnabled(locate);
    m_view->setColumnHidden(FileListModel::DupCountColumn, !locate);
    m_view->setColumnHidden(FileListModel::DupSizeColumn, !locate);
}

// False while the model is empty, as it is after setTree until a result arrives, and while it
// shows another tree's rows.
bool FileViewPanel::rowsBelongToTree() const { return m_model->tree() && m_model->tree() == m_tree; }

void FileViewPanel::setTree(std::shared_ptr<svl::ScanTree> tree) {
    m_tree = std::move(tree);
    // The cached duplicates belong to the old tree.
    m_cachedDuplicates.reset();
    m_cachedTree.reset();
    // Rows of the old tree must never be shown or acted on against the new one.
    m_model->setResult(nullptr, {}, nullptr);
    m_view->setRootIsDecorated(false);
    // A tree with no nodes is treated like no tree.
    if (m_tree && m_tree->nodeCount > 0) {
        m_pages->setCurrentWidget(m_view);
        refreshNow();
        return;
    }
    m_pages->setCurrentWidget(m_emptyPage);
    m_debounceTimer->stop();
    // Bumping the counter makes a result still on its way fail applyResult's check.
    m_generation->fetch_add(1);
    m_busy = false;
    m_showingTotals = false;
    m_locatingLabel->hide();
    emit summaryChanged(QString());
}

void FileViewPanel::refreshNow() {
    m_debounceTimer->stop();
    if (!m_tree || m_tree->nodeCount == 0)
        return;
    SearchParams params;
    params.text = m_searchField->text().trimmed().toStdString();
    params.matchEntirePath = m_entirePathRadio->isChecked();
    if (!params.text.empty()) {
        const svl::RegexFactory factory = qtRegexFactory();
        // Decoded here and captured by the job, so that applyResult can hand the highlighter the
        // filter of the request whose rows it shows.
        auto filter = std::make_shared<const svl::Filter>(
            svl::decodeFilterText(params.text, params.matchEntirePath, &factory));
        m_requestFilter = std::move(filter);
    } else {
        m_requestFilter.reset();
    }
    params.folders = m_foldersCheck->isChecked();
    params.maxFiles = m_maxFilesCombo->currentData().toLongLong();
    // ALL's data of 0 becomes -1, passed on as no limit.
    if (params.maxFiles < 1)
        params.maxFiles = -1;
    const QHeaderView* header = m_view->header();
    params.sortColumn = header->sortIndicatorSection();
    // 1 stands for descending.
    params.sortOrder = header->sortIndicatorOrder() == Qt::DescendingOrder ? 1 : 0;
    params.showMaxModifiedDate = store()->value(QStringLiteral("showMaxModifiedDate"), true).toBool();
    params.dupMethod = m_dupMethodCombo->currentData().toInt();
    // isEnabled is false while no method is chosen, so a checked Duplicates only box is ignored
    // then.
    params.dupsOnly = m_dupsOnlyCheck->isEnabled() && m_dupsOnlyCheck->isChecked();
    // Earlier duplicates are reused only for the same tree and method; otherwise this run locates
    // them and the label shows.
    if (params.dupMethod != 0 && m_cachedDuplicates && m_cachedMethod == params.dupMethod && m_cachedTree == m_tree)
        params.cachedDuplicates = m_cachedDuplicates;
    m_locatingLabel->setVisible(params.dupMethod != 0 && !params.cachedDuplicates);

    // fetch_add returns the old value, so from 4 the counter becomes 5 and this request carries 5.
    const int generation = m_generation->fetch_add(1) + 1;
    m_busy = true;
    m_showingTotals = false;
    emit summaryChanged(tr("Searching..."));

    // The job captures its own copies of the tree, counter, runner and filter; the panel itself is
    // reached only through calls queued to its thread.
    auto job = [this, tree = m_tree, counter = m_generation, generation, params = std::move(params),
                runner = m_runner, filter = m_requestFilter]() {
        auto delivery = std::make_shared<Delivery>();
        QString failure;
        try {
            // A false answer from the runner ends the job with nothing delivered.
            if (!runner(*tree, params, *counter, generation, delivery->result))
                return;
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        // The failure carries the run's generation so that applyFailure ignores those of
        // superseded requests.
        if (!failure.isEmpty()) {
            QMetaObject::invokeMethod(this, [this, generation, failure] { applyFailure(generation, failure); },
                                      Qt::QueuedConnection);
            return;
        }
        delivery->tree = tree;
        delivery->generation = generation;
        delivery->dupMethod = params.dupMethod;
        delivery->filter = filter;
        // The Delivery sits behind a shared_ptr so the copyable lambda carries the result without
        // copying its ids; applyResult then moves them into the model.
        QMetaObject::invokeMethod(this, [this, delivery] { applyResult(*delivery); }, Qt::QueuedConnection);
    };
    QThread* thread = QThread::create(std::move(job));
    // The thread deletes itself when finished, and the QPointer to it in m_threads goes null.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Deleted threads are pruned before the new one is added, so the list does not grow with each
    // search.
    std::erase_if(m_threads, [](const QPointer<QThread>& t) { return t.isNull(); });
    m_threads.emplace_back(thread);
    thread->start(QThread::InheritPriority);
}

void FileViewPanel::applyResult(Delivery& delivery) {
    // Only the latest request's result for the current tree is applied; earlier runs that finish
    // late are dropped.
    if (m_generation->load() != delivery.generation || delivery.tree != m_tree)
        return;
    // The cache is replaced only when this run located duplicates itself rather than reusing the
    // cache.
    if (delivery.result.duplicatesComputed) {
        m_cachedDuplicates = delivery.result.duplicates;
        m_cachedMethod = delivery.dupMethod;
        m_cachedTree = delivery.tree;
    }
    // Highlighting follows the filter of the rows shown, not of a request still running.
    m_highlightFilter = delivery.filter;
    const std::shared_ptr<const svl::DuplicateIndex>& duplicates = delivery.result.duplicates;
    // Counted before the ids are moved into the model.
    const size_t listed = delivery.result.ids.size();
    m_model->setResult(delivery.tree, std::move(delivery.result.ids), duplicates);
    // Expansion arrows show only when there are duplicate groups.
    m_view->setRootIsDecorated(duplicates && !duplicates->groups.empty());
    m_locatingLabel->hide();
    m_busy = false;
    emitTotals(listed, delivery.result.totalSize, delivery.result.totalAllocated);
}

void FileViewPanel::emitTotals(size_t listed, uint64_t size, uint64_t allocated) {
    // Marks the summary as totals, so that refreshRows knows to take them again.
    m_showingTotals = true;
    emit summaryChanged(tr("(%1 %2  Total Size: %3  Allocated: %4)")
                            .arg(formatNumber(listed), m_foldersCheck->isChecked() ? tr("items") : tr("files"),
                                 isolateText(formatSize(size)), isolateText(formatSize(allocated))));
}

void FileViewPanel::applyFailure(int generation, const QString& reason) {
    // Failures of superseded requests are dropped.
    if (m_generation->load() != generation)
        return;
    m_locatingLabel->hide();
    m_busy = false;
    m_showingTotals = false;
    emit summaryChanged(tr("(Search failed: %1)").arg(reason));
}

void FileViewPanel::waitForThreads() {
    for (const QPointer<QThread>& thread : m_threads)
        if (thread)
            thread->wait();
    m_threads.clear();
}

void FileViewPanel::stopSearches() {
    bool running = false;
    for (const QPointer<QThread>& thread : m_threads)
        running = running || (thread && thread->isRunning());
    if (!running)
        return;
    // The bump marks the stopped runs' results as stale before they are waited for.
    m_generation->fetch_add(1);
    waitForThreads();
    // The stopped search's request still stands; run it again once the edit is done.
    QTimer::singleShot(0, this, [this] {
        if (m_busy && !m_debounceTimer->isActive())
            refreshNow();
    });
}

void FileViewPanel::refreshRows() {
    // Rows changed in place, so cached duplicates may be stale and are located again by the next
    // search.
    m_cachedDuplicates.reset();
    m_cachedTree.reset();
    const int rows = m_model->rowCount();
    if (rows > 0)
        emit m_model->dataChanged(m_model->index(0, 0), m_model->index(rows - 1, FileListModel::ColumnCount - 1));
    m_view->viewport()->update();
    // Removed rows stay listed but no longer count: the totals are taken again.
    if (m_showingTotals && !m_busy && rowsBelongToTree()) {
        const svl::SelectionTotals totals = svl::selectionTotals(*m_tree, m_model->ids());
        emitTotals(m_model->ids().size(), totals.size, totals.allocated);
    }
}

void FileViewPanel::setSearchText(const QString& text) { m_searchField->setText(text); }

std::vector<uint32_t> FileViewPanel::listedIds() const {
    if (!rowsBelongToTree())
        return {};
    return m_model->ids();
}

std::vector<uint32_t> FileViewPanel::selectedIds() const {
    std::vector<uint32_t> ids;
    if (!rowsBelongToTree())
        return ids;
    // The rows of selectedRows(0), read straight from the ranges: a range over every column
    // is whole rows, so Ctrl+A over millions of rows costs one pass without lookups.
    const QItemSelectionModel* model = m_view->selectionModel();
    const QItemSelection selection = model->selection();
    // A single range cannot overlap itself; with more ranges a row may be covered twice, so seen
    // filters out repeats.
    const bool mayOverlap = selection.size() > 1;
    std::unordered_set<uint64_t> seen;
    for (const QItemSelectionRange& range : selection) {
        const QModelIndex parent = range.parent();
        // Top-level rows get key 0 and children get their parent's row plus 1, placed above the
        // 32-bit row: top-level row 5 is key 5, and row 5 under parent row 0 is 1 << 32 | 5.
        const uint64_t parentKey = parent.isValid() ? uint64_t(parent.row()) + 1 : 0;
        const bool wholeRows = range.left() == 0 && range.right() == FileListModel::ColumnCount - 1;
        // The fast path copies ids straight from the model's vector, whose positions are the
        // top-level rows.
        if (wholeRows && !mayOverlap && !parent.isValid()) {
            const std::vector<uint32_t>& listed = m_model->ids();
            ids.insert(ids.end(), listed.begin() + range.top(), listed.begin() + range.bottom() + 1);
            continue;
        }
        for (int row = range.top(); row <= range.bottom(); ++row) {
            if (mayOverlap && !seen.insert(parentKey << 32 | uint64_t(row)).second)
                continue;
            // A range short of every column may cover part of a row only; isRowSelected asks
            // whether the whole row is selected.
            if (!wholeRows && !model->isRowSelected(row, parent))
                continue;
            ids.push_back(m_model->nodeId(m_model->index(row, 0, parent)));
        }
    }
    return ids;
}

QMimeData* FileViewPanel::dragMimeData() const {
    const std::vector<uint32_t> ids = selectedIds();
    // Null when nothing is selected, which makes startDrag start no drag.
    return ids.empty() ? nullptr : fileUrlMimeData(*m_tree, ids);
}

void FileViewPanel::renameId(uint32_t id) {
    if (!rowsBelongToTree())
        return;
    const std::vector<uint32_t>& ids = m_model->ids();
    // A linear search of the listed ids; an id that is not listed is ignored.
    const auto found = std::find(ids.begin(), ids.end(), id);
    if (found == ids.end())
        return;
    // ids holds the top-level rows in order, so the found position is the row.
    const QModelIndex index = m_model->index(int(found - ids.begin()), 0);
    m_view->setCurrentIndex(index);
    m_view->edit(index);
}

void FileViewPanel::selectIds(const std::vector<uint32_t>& wanted) {
    if (!rowsBelongToTree())
        return;
    // A set lookup keeps the pass over the listed ids linear.
    const std::unordered_set<uint32_t> set(wanted.begin(), wanted.end());
    const std::vector<uint32_t>& ids = m_model->ids();
    // Consecutive rows become one range, so selecting everything is one range.
    QItemSelection selection;
    const int last = FileListModel::ColumnCount - 1;
    for (size_t row = 0; row < ids.size();) {
        if (!set.count(ids[row])) {
            ++row;
            continue;
        }
        const size_t first = row;
        while (row < ids.size() && set.count(ids[row]))
            ++row;
        // One range from first to row - 1 over every column: wanted ids at rows 2, 3, 4 and 7 give
        // the two ranges 2 to 4 and 7.
        selection.append(QItemSelectionRange(m_model->index(int(first), 0), m_model->index(int(row - 1), last)));
    }
    QItemSelectionModel* model = m_view->selectionModel();
    // Signals are blocked so that a selection set from outside does not come back out through
    // selectionChanged; because the view misses the notice too, the viewport is repainted by hand.
    const QSignalBlocker blocker(model);
    model->select(selection, QItemSelectionModel::ClearAndSelect);
    m_view->viewport()->update();
}

void FileViewPanel::setCurrentRow(int row) { m_view->setCurrentIndex(m_model->index(row, 0)); }

void FileViewPanel::setDragEnabled(bool enabled) {
    m_view->setDragEnabled(enabled);
    // Turning drag off also switches the mode to NoDragDrop.
    m_view->setDragDropMode(enabled ? QAbstractItemView::DragOnly : QAbstractItemView::NoDragDrop);
}

void FileViewPanel::showEmptyState() {
    // The content is reset only while the page shows its default title, so any other message put
    // there is kept.
    if (m_emptyPage->text() == tr("No Scan Results"))
        m_emptyPage->setContent(EmptyStateWidget::logoPixmap(), tr("No Scan Results"), EmptyStateWidget::hintText());
}

bool FileViewPanel::isShowingEmptyState() const { return m_pages->currentWidget() == m_emptyPage; }

QList<QPair<int, int>> FileViewPanel::highlightSpans(const QModelIndex& index) const {
    // Only indexes with internalId 0 in columns 0 and 1 get spans, and only while a non-empty
    // filter is set.
    if (!m_highlightFilter || m_highlightFilter->empty() || !index.isValid() || index.internalId() != 0 ||
        index.column() > 1)
        return {};
    const QString name = index.siblingAtColumn(0).data().toString();
    const QString path = index.siblingAtColumn(1).data().toString();
    // Both texts are read from the row's first two columns and passed with the column to
    // highlightSpansFor.
    return highlightSpansFor(m_highlightFilter.get(), name, path, index.column());
}

bool FileViewPanel::eventFilter(QObject* watched, QEvent* event) {
    // Handled only while a node is marked as hovered, so a pointer that stays off the rows sends
    // -1 once.
    if (watched == m_view->viewport() && m_lastHovered != -1) {
        const bool left = event->type() == QEvent::Leave;
        // A move over empty space below the rows clears the hover, as leaving the viewport does.
        const bool offRows = event->type() == QEvent::MouseMove &&
                             !m_view->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint()).isValid();
        if (left || offRows) {
            m_lastHovered = -1;
            emit nodeHovered(-1);
        }
    }
    // The event is always passed on; this filter only observes.
    return QWidget::eventFilter(watched, event);
}
