/*
 * A modal folder picker with a path field, a places list and a sorted list of sub-folders, where
 * every listing and check runs without blocking the dialog. `showFolder` starts a `FolderListing`
 * whose handlers switch `m_folder`, the field and the list only once the folder opens. Names then
 * arrive in batches, and errors go to the status line or a warning. `updateCompletions` runs a
 * second listing for the folder part of the typed text to fill the completer. `accept` asks
 * `folderError` on a watched task and closes only when the typed path is a folder. `done` drops
 * any answer still pending.
 */
#include "ui/dialogs/FolderChooser.h"

#include "app/AppSettings.h"
#include "app/DirectionalText.h"
#include "app/PathText.h"
#include "app/PlainText.h"
#include "core/scan/MountWatch.h"
#include "ui/header/HeaderPanel.h"
#include "ui/views/DirectionalText.h"
#include "ui/views/ItemRoles.h"

#include <QAction>
#include <QCollator>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QStringListModel>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

constexpr char kShowHiddenKey[] = "folderChooserShowHidden";

// 0 when `path` is a folder, else the errno of the question that failed (ENOTDIR for another
// object; svl::kNoAnswerErrno when its mount did not answer). On a watched task.
int folderError(const std::string& path) {
    // The errno from a failed open is returned as it stands.
    const int fd = svl::openWatched(path, true);
    if (fd < 0)
        return errno;
    struct statx st {};
    // `AT_EMPTY_PATH` with an empty path asks statx about the open descriptor itself, through the
    // mount's watched call.
    const auto asked =
        svl::watchedCall(svl::mountOfDescriptor(fd), [&] { return ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &st); });
    // Saved before close, which may change errno. Both an empty answer and a failed statx return
    // this saved value.
    const int error = errno;
    ::close(fd);
    if (!asked || *asked != 0)
        return error;
    // Anything that opens but is not a directory counts as `ENOTDIR`.
    return S_ISDIR(st.stx_mode) ? 0 : ENOTDIR;
}

QString doesNotAnswer(const QString& path) {
    return FolderChooser::tr("\"%1\" does not answer: the drive or network share it is on may have stopped responding.")
        .arg(isolatePath(path));
}

QString couldNotRead(const QString& path) {
    return FolderChooser::tr("Could not read %1").arg(isolatePath(path));
}

QString failureText(int error, const QString& path) {
    return error == svl::kNoAnswerErrno ? doesNotAnswer(path) : couldNotRead(path);
}

QString withoutTrailingSlashes(QString path) {
    // A lone "/" is kept: "/a//" becomes "/a", while "/" stays "/".
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

// A typed path made absolute: "~" is the home folder, a relative path lies in `folder`.
QString resolveTyped(QString text, const QString& folder) {
    if (text.isEmpty())
        return folder;
    // Only "~" and "~/…" are expanded; "~x" stays a relative name.
    if (text == u'~' || text.startsWith(QLatin1String("~/")))
        text = QDir::homePath() + text.mid(1);
    // An absolute text stays as typed; a relative one joins the folder. For example, "a/../b/" in
    // "/srv" becomes "/srv/b".
    return withoutTrailingSlashes(QDir::cleanPath(QDir(folder).absoluteFilePath(text)));
}

}  // namespace

FolderChooser::FolderChooser(const QString& title, const QString& start, QWidget* parent) : QDialog(parent) {
    setWindowTitle(title);
    resize(680, 440);
    auto* layout = new QVBoxLayout(this);

    auto* pathRow = new QHBoxLayout;
    auto* label = new QLabel(tr("Path"), this);
    m_path = new QLineEdit(this);
    label->setBuddy(m_path);
    auto* up = new QToolButton(this);
    up->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
    up->setToolTip(tr("Parent folder"));
    auto* home = new QToolButton(this);
    home->setIcon(style()->standardIcon(QStyle::SP_DirHomeIcon));
    home->setToolTip(tr("Home folder"));
    pathRow->addWidget(label);
    pathRow->addWidget(m_path, 1);
    pathRow->addWidget(up);
    pathRow->addWidget(home);
    layout->addLayout(pathRow);

    auto* lists = new QHBoxLayout;
    m_places = new QListWidget(this);
    m_places->setObjectName(QStringLiteral("places"));
    m_places->setItemDelegate(new OwnDirectionDelegate(m_places));
    m_places->setMaximumWidth(220);
    m_places->setTextElideMode(Qt::ElideMiddle);
    m_places->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("folders"));
    m_list->setItemDelegate(new OwnDirectionDelegate(m_list));
    lists->addWidget(m_places);
    lists->addWidget(m_list, 1);
    layout->addLayout(lists, 1);
    // Why a listing ended early; a busy mark while a listing is under way.
    auto* statusRow = new QHBoxLayout;
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("listingStatus"));
    m_status->setTextFormat(Qt::PlainText);
    m_busy = new QProgressBar(this);
    m_busy->setObjectName(QStringLiteral("listingBusy"));
    // A range of 0 to 0 makes Qt show a moving busy bar with no value.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setMaximumWidth(120);
    m_busy->hide();
    statusRow->addWidget(m_status, 1);
    statusRow->addWidget(m_busy);
    layout->addLayout(statusRow);
    m_collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Numeric mode orders "disk2" before "disk10", and case is ignored. The same collator orders
    // both the folder list and the completions.
    m_collator.setNumericMode(true);

    // Return in the field or a list is handled there; elsewhere it presses OK, the default button.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    setTabOrder(m_path, m_list);
    setTabOrder(m_list, m_places);
    setTabOrder(m_places, up);
    setTabOrder(up, home);
    // Routes key presses in these three widgets through `eventFilter`, so Return acts there
    // instead of pressing OK.
    m_list->installEventFilter(this);
    m_places->installEventFilter(this);
    m_path->installEventFilter(this);

    m_hiddenAction = new QAction(tr("Show Hidden Folders"), this);
    m_hiddenAction->setCheckable(true);
    m_hiddenAction->setChecked(AppSettings::instance()->boolValue(kShowHiddenKey, false));
    m_hiddenAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    // Ctrl+H works anywhere in the dialog. Adding the action to the list as well puts it in the
    // list's context menu.
    m_hiddenAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(m_hiddenAction);
    m_list->addAction(m_hiddenAction);
    m_list->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* upAction = new QAction(this);
    upAction->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Up));
    upAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(upAction);

    m_completions = new QStringListModel(this);
    auto* completer = new QCompleter(m_completions, this);
    completer->setCaseSensitivity(Qt::CaseSensitive);
    m_path->setCompleter(completer);

    connect(buttons, &QDialogButtonBox::accepted, this, &FolderChooser::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(up, &QToolButton::clicked, this, &FolderChooser::goUp);
    connect(upAction, &QAction::triggered, this, &FolderChooser::goUp);
    connect(home, &QToolButton::clicked, this, [this] { showFolder(QDir::homePath(), true); });
    connect(m_hiddenAction, &QAction::toggled, this, &FolderChooser::setShowHidden);
    // Connected before the completer looks at the text, so it sees this text's completions.
    connect(m_path, &QLineEdit::textEdited, this, &FolderChooser::updateCompletions);
    // A folder moved to by arrow keys or a click is written into the field, so OK or Return
    // chooses it.
    connect(m_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (item)
            m_path->setText(QDir(m_folder).filePath(item->text()));
    });
    connect(m_list, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { showFolder(QDir(m_folder).filePath(item->text()), true); });
    connect(m_places, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { showFolder(item->data(Qt::UserRole).toString(), true); });

    fillPlaces();
    const QString first = start.isEmpty() ? QDir::currentPath() : start;
    // Named at once, listed when it answers; the home folder when it cannot be listed.
    m_folder = withoutTrailingSlashes(QDir::cleanPath(QDir(first).absolutePath()));
    m_path->setText(m_folder);
    // No warning here; `orHome` falls back to the home folder if the start cannot be opened.
    showFolder(m_folder, false, QString(), true);
    m_path->setFocus();
}

FolderChooser::~FolderChooser() = default;

bool FolderChooser::isListing() const {
    // A listing that is gone or finished counts as idle.
    return m_listing && !m_listing->finished();
}

bool FolderChooser::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // Returning true consumes the key. In the list and places, Return is consumed even with no
        // current item, so it never reaches the default OK button.
        if (watched == m_path && enter) {
            enterTypedPath();
            return true;
        }
        if (watched == m_list && enter) {
            if (QListWidgetItem* item = m_list->currentItem())
                showFolder(QDir(m_folder).filePath(item->text()), true);
            return true;
        }
        // Backspace goes up only without modifiers.
        if (watched == m_list && key->key() == Qt::Key_Backspace && key->modifiers() == Qt::NoModifier) {
            goUp();
            return true;
        }
        if (watched == m_places && enter) {
            if (QListWidgetItem* item = m_places->currentItem())
                showFolder(item->data(Qt::UserRole).toString(), true);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void FolderChooser::fillPlaces() {
    const auto add = [this](QStyle::StandardPixmap icon, const QString& text, const QString& path) {
        auto* item = new QListWidgetItem(style()->standardIcon(icon), text, m_places);
        // The path is kept in `Qt::UserRole`, where the click, Return and selection code look it
        // up.
        item->setData(Qt::UserRole, path);
        // A volume's label, its path with the device in parentheses, reads as in English.
        item->setData(ReadsLeftToRightRole, icon == QStyle::SP_DriveHDIcon);
        item->setToolTip(plainToolTip(isolatePath(path)));
    };
    add(QStyle::SP_DirHomeIcon, tr("Home folder"), QDir::homePath());
    const QList<QPair<QString, QString>> sources = HeaderPanel::selectableSources();
    // "/" gets its own entry only when no selectable source already is the root.
    const bool rootListed = std::any_of(sources.begin(), sources.end(), [](const auto& s) { return s.second == u'/'; });
    if (!rootListed)
        add(QStyle::SP_DriveHDIcon, QStringLiteral("/"), QStringLiteral("/"));
    for (const auto& [text, path] : sources)
        add(QStyle::SP_DriveHDIcon, text, path);
}

QString FolderChooser::typedPath() const {
    return resolveTyped(m_path->text(), m_folder);
}

bool FolderChooser::showsHidden() const {
    return m_hiddenAction->isChecked();
}

void FolderChooser::setShowHidden(bool shown) {
    AppSettings::instance()->setValue(kShowHiddenKey, shown);
    // Relists the same folder and keeps the text the user typed in the field.
    showFolder(m_folder, true, m_path->text());
}

void FolderChooser::goUp() {
    // The parent of "/a/b" is "/a". For "/", the parent is "/" itself, so nothing moves.
    const QString parentFolder = QFileInfo(m_folder).path();
    if (!m_folder.isEmpty() && parentFolder != m_folder)
        showFolder(parentFolder, true);
}

void FolderChooser::enterTypedPath() {
    const QString path = typedPath();
    // Return on the folder already shown accepts it; any other path is opened first.
    if (path == m_folder)
        accept();
    else
        showFolder(path, true);
}

void FolderChooser::updateCompletions(const QString& text) {
    // The head is the text up to and including the last slash: "/usr/li" gives "/usr/". Typing
    // within one head lists nothing new.
    const QString head = text.left(text.lastIndexOf(u'/') + 1);
    if (!m_completedHead.isNull() && head == m_completedHead)
        return;
    m_completedHead = head;
    m_completions->setStringList({});
    // Shared, because the found handler runs once per batch and must add to the same sorted list.
    auto entries = std::make_shared<QStringList>();
    FolderListing::Handlers handlers;
    handlers.found = [this, head, entries](const QStringList& names) {
        for (const QString& name : names) {
            const QString entry = head + name;
            entries->insert(std::lower_bound(entries->begin(), entries->end(), entry, m_collator), entry);
        }
        m_completions->setStringList(*entries);
        // Offered as they come, for the text typed by now.
        QCompleter* completer = m_path->completer();
        // The prefix is the text as typed now, which may have grown since the listing started. The
        // popup opens only while the field has focus and its text still starts with the listed
        // head.
        completer->setCompletionPrefix(m_path->text());
        if (m_path->hasFocus() && m_path->text().startsWith(head))
            completer->complete();
    };
    // A relative head is resolved against `m_folder`. Replacing `m_completing` releases the
    // previous listing.
    m_completing = std::make_unique<FolderListing>(resolveTyped(head, m_folder), showsHidden(), std::move(handlers));
}

void FolderChooser::accept() {
    const QString path = typedPath();
    // The check gets the path's bytes, not the `QString`. The OK button is connected here, not to
    // `QDialog::accept`, so every way of accepting goes through this check.
    m_check.ask([bytes = pathBytes(path)] { return folderError(bytes); },
                [this, path](std::optional<int> error) {
                    // Only a confirmed folder is accepted. A missing answer is reported as a mount
                    // that did not answer.
                    if (error && *error == 0) {
                        m_chosen = path;
                        QDialog::accept();
                    } else {
                        warn(failureText(error.value_or(svl::kNoAnswerErrno), path));
                    }
                });
}

void FolderChooser::done(int result) {
    m_check.drop();  // an answer after Cancel chooses nothing
    QDialog::done(result);
}

void FolderChooser::showFolder(const QString& folder, bool warnUser, const QString& typed, bool orHome) {
    const QString path = withoutTrailingSlashes(QDir::cleanPath(folder));
    // Shared by the opened and ended handlers, so a failure can tell whether the folder was ever
    // entered.
    auto opened = std::make_shared<bool>(false);
    FolderListing::Handlers handlers;
    // Runs once the folder opens. It switches all shown state together, so a folder that fails to
    // open leaves the old list and field untouched.
    handlers.opened = [this, path, typed, opened] {
        *opened = true;
        m_folder = path;
        m_completedHead = QString();  // a relative path now lies elsewhere
        m_completing.reset();
        m_list->clear();
        m_names.clear();
        // A null `typed` shows the cleaned path; `setShowHidden` passes the field's text to keep
        // it.
        m_path->setText(typed.isNull() ? path : typed);
        m_places->clearSelection();
        for (int i = 0; i < m_places->count(); ++i) {
            if (m_places->item(i)->data(Qt::UserRole).toString() == path)
                m_places->item(i)->setSelected(true);
        }
    };
    handlers.found = [this](const QStringList& names) {
        for (const QString& name : names)
            insertFolder(name, true);
    };
    handlers.unanswered = [this](const QString& name) { insertFolder(name, false); };
    handlers.ended = [this, path, warnUser, orHome, opened](int error) {
        // On success only the status line clears. The busy bar stays until `linksDone`.
        if (error == 0) {
            m_status->clear();
            return;  // busy while its links are asked
        }
        if (!*opened) {
            // The list stays as it was.
            m_busy->hide();
            m_listing.reset();
            m_status->clear();
            // The fallback passes `orHome` as false and is skipped when home itself failed, so it
            // cannot repeat.
            if (orHome && path != QDir::homePath())
                showFolder(QDir::homePath(), false);
        } else {
            m_status->setText(failureText(error, path));  // what is shown is not all there is
        }
        if (warnUser)
            warn(failureText(error, path));
    };
    handlers.linksDone = [this] { m_busy->hide(); };
    m_status->clear();  // the list itself shows the entries as they come
    // Marked busy until it answers or is given up, even while the list still shows the folder before.
    m_busy->show();
    // Replacing `m_listing` releases any listing that was still running.
    m_listing = std::make_unique<FolderListing>(path, showsHidden(), std::move(handlers));
}

void FolderChooser::insertFolder(const QString& name, bool answered) {
    // The row is found before the name is inserted, so `m_names` and the list's rows stay in the
    // same sorted order.
    const auto at = std::lower_bound(m_names.begin(), m_names.end(), name, m_collator);
    const int row = int(at - m_names.begin());
    m_names.insert(at, name);
    // The icons are fetched from the style on the first insert and reused after.
    if (m_folderIcon.isNull()) {
        m_folderIcon = style()->standardIcon(QStyle::SP_DirIcon);
        m_unansweredIcon = style()->standardIcon(QStyle::SP_DirLinkIcon);
    }
    auto* item = new QListWidgetItem(answered ? m_folderIcon : m_unansweredIcon, name);
    if (!answered)  // a link whose target did not answer: it may be a folder
        item->setToolTip(plainToolTip(doesNotAnswer(QDir(m_folder).filePath(name))));
    m_list->insertItem(row, item);
}

void FolderChooser::warn(const QString& text) {
    showPlainWarning(this, windowTitle(), text);
}

QString FolderChooser::getFolder(QWidget* parent, const QString& title, const QString& start) {
    FolderChooser chooser(title, start, parent);
    // An empty `QString` on Cancel or close.
    return chooser.exec() == QDialog::Accepted ? chooser.selectedFolder() : QString();
}
