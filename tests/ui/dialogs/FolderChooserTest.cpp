// The folder chooser as a user meets it: hidden folders shown and hidden again, the typed path
// completed and opened, a slow mount listed in full, and a mount that stops answering (one
// that never answered, one whose server stopped, one behind a link) refused once its limit
// has passed, costing only itself, while the chooser stays open and the window answers.
#include "ui/dialogs/FolderChooser.h"

#include "core/scan/MountTable.h"
#include "core/scan/MountWatch.h"
#include "core/scan/MountWatchDetail.h"
#include "tests/support/FuseServer.h"
#include "tests/ui/dialogs/DialogTestSupport.h"
#include "ui/header/VolumeProbe.h"

#include <QAction>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

using dialogtest::stored;
using namespace std::chrono_literals;

namespace {

class FolderChooserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A mount is given up after 1 s without an answer (the tests' own seam).
        svl::setAnswerLimits({1000ms, 3000ms});
        AppSettings::instance()->settings()->clear();
        for (const char* name : {"photos", ".cache", "audit", "audio"})
            ::mkdir((m_dir / name).c_str(), 0755);
        hmtest::writeFile(m_dir / ".profile", "x");
        // Links are listed by what they lead to.
        ::symlink("photos", (m_dir / "linked").c_str());
        ::symlink(".profile", (m_dir / "profile").c_str());
    }
    void TearDown() override { svl::setAnswerLimits({}); }
    static QStringList rows(const FolderChooser& chooser) {
        QStringList names;
        const auto* list = chooser.findChild<QListWidget*>(QStringLiteral("folders"));
        for (int i = 0; i < list->count(); ++i)
            names << list->item(i)->text();
        return names;
    }
    // Waits until the chooser has every answer it asked for.
    static bool settled(const FolderChooser& chooser, int ms = dialogtest::kHungAfterMs) {
        return QTest::qWaitFor([&] { return !chooser.isListing() && !chooser.isChecking(); }, ms);
    }
    hmtest::TempDir m_dir{"hm-chooser"};
    QString m_root = QString::fromStdString(m_dir.path());
};

// Closes every warning box that comes up and keeps its text.
struct Warnings {
    QStringList texts;
    QTimer closer;
    Warnings() {
        QObject::connect(&closer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts << box->text();
                box->close();
            }
        });
        closer.start(10);
    }
};

// How long a stopped mount stays stopped before the test lets it go: only a window that waited
// for the mount would see it answer. As long as a hung wait, so a loaded machine never lets go
// of it before the refusals come; a passing test ends it at once.
constexpr auto kLetGo = std::chrono::milliseconds(dialogtest::kHungAfterMs);

// The three ways a user reaches a dead mount point `point` in folder `parent`: picked with OK,
// double-clicked, typed with Return. Each is said not to answer once the mount's limit (1 s)
// has passed, all of them before the mount is let go (`stopped` began when it was stopped), so
// the window never waited for it; the chooser stays open on `parent`.
void expectRefused(const QString& parent, const QString& point, const QElapsedTimer& stopped) {
    FolderChooser chooser(QStringLiteral("Choose"), parent);
    chooser.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&chooser));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chooser.isListing(); }, dialogtest::kHungAfterMs));
    auto* list = chooser.findChild<QListWidget*>(QStringLiteral("folders"));
    auto* field = chooser.findChild<QLineEdit*>();
    const QList<QListWidgetItem*> found = list->findItems(QFileInfo(point).fileName(), Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1);
    Warnings warnings;
    const auto next = [&](int count) {
        return QTest::qWaitFor([&] { return warnings.texts.size() == count; }, dialogtest::kHungAfterMs);
    };
    list->setCurrentItem(found[0]);
    chooser.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    ASSERT_TRUE(next(1));
    const QPoint at = list->visualItemRect(found[0]).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(next(2));
    field->setText(point);
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(next(3));
    // While the mount is refused at once: the point chosen, a folder below it typed and chosen.
    const auto way = [&](const QString& path, bool ok, int count) {
        field->setText(path);
        if (ok)
            chooser.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        else
            QTest::keyClick(field, Qt::Key_Return);
        return next(count);
    };
    ASSERT_TRUE(way(point, true, 4));
    ASSERT_TRUE(way(point + "/sub", false, 5));
    ASSERT_TRUE(way(point + "/sub", true, 6));
    EXPECT_LT(stopped.elapsed(), std::chrono::milliseconds(kLetGo).count()) << "answered only once let go";
    for (const QString& text : warnings.texts)
        EXPECT_TRUE(text.contains("does not answer")) << text.toStdString();
    EXPECT_TRUE(chooser.isVisible());
    EXPECT_EQ(chooser.directory(), parent);
    EXPECT_TRUE(chooser.selectedFolder().isEmpty());
}

}  // namespace

TEST_F(FolderChooserTest, CtrlHShowsHiddenFoldersAndTheChoiceIsKept) {
    {
        FolderChooser chooser(QStringLiteral("Choose"), m_root);
        chooser.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&chooser));
        ASSERT_TRUE(settled(chooser));
        EXPECT_EQ(rows(chooser), (QStringList{"audio", "audit", "linked", "photos"}));
        const auto* list = chooser.findChild<QListWidget*>(QStringLiteral("folders"));
        for (int i = 0; i < list->count(); ++i) {  // answered folders: an icon, no "does not answer"
            EXPECT_FALSE(list->item(i)->icon().isNull()) << i;
            EXPECT_TRUE(list->item(i)->toolTip().isEmpty()) << list->item(i)->toolTip().toStdString();
        }
        auto* field = chooser.findChild<QLineEdit*>();
        field->setText(m_root + "/");
        QTest::keyClicks(field, ".");
        EXPECT_EQ(field->completer()->completionCount(), 0);
        QTest::keyClick(chooser.findChild<QListWidget*>(QStringLiteral("folders")), Qt::Key_H, Qt::ControlModifier);
        ASSERT_TRUE(settled(chooser));
        EXPECT_EQ(rows(chooser), (QStringList{".cache", "audio", "audit", "linked", "photos"}));
        QTest::keyClicks(field, "c");
        ASSERT_TRUE(QTest::qWaitFor([&] { return field->completer()->completionCount() == 1; }, dialogtest::kHungAfterMs));  // completed too
        EXPECT_EQ(stored("folderChooserShowHidden"), QVariant(true));
    }
    FolderChooser next(QStringLiteral("Choose"), m_root);
    ASSERT_TRUE(settled(next));
    EXPECT_EQ(rows(next), (QStringList{".cache", "audio", "audit", "linked", "photos"}));
    // The list's context menu turns them off again.
    const QList<QAction*> menu = next.findChild<QListWidget*>(QStringLiteral("folders"))->actions();
    ASSERT_EQ(menu.size(), 1);
    menu[0]->trigger();
    ASSERT_TRUE(settled(next));
    EXPECT_EQ(rows(next), (QStringList{"audio", "audit", "linked", "photos"}));
    EXPECT_EQ(stored("folderChooserShowHidden"), QVariant(false));
    // Listed again once removed: said so.
    ::mkdir((m_dir / "photos/gone").c_str(), 0755);
    auto* field = next.findChild<QLineEdit*>();
    field->setText(m_root + "/photos/gone");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(settled(next));
    ASSERT_EQ(next.directory(), m_root + "/photos/gone");
    ::rmdir((m_dir / "photos/gone").c_str());
    Warnings warnings;
    menu[0]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return warnings.texts.size() == 1; }, dialogtest::kHungAfterMs));
    EXPECT_TRUE(warnings.texts[0].startsWith("Could not read")) << warnings.texts[0].toStdString();
}

// Completion lists the typed folder as its names come; Return opens a typed folder, a
// second Return chooses it; Backspace and Alt+Up go up.
TEST_F(FolderChooserTest, TheTypedPathIsCompletedOpenedAndChosen) {
    for (const char* name : {"audit/v2", "audit/v10"})
        ::mkdir((m_dir / name).c_str(), 0755);
    ::symlink("../photos", (m_dir / "audio/tophotos").c_str());  // a folder holding only a link
    FolderChooser chooser(QStringLiteral("Choose"), QStringLiteral("/"));
    chooser.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&chooser));
    ASSERT_TRUE(settled(chooser));
    auto* field = chooser.findChild<QLineEdit*>();
    QCompleter* completer = field->completer();
    field->clear();
    QTest::keyClicks(field, "us");
    ASSERT_TRUE(QTest::qWaitFor([&] { return completer->currentCompletion() == QStringLiteral("usr"); }, dialogtest::kHungAfterMs));  // relative to the folder listed
    field->clear();
    QTest::keyClicks(field, m_root + "/aud");
    ASSERT_TRUE(QTest::qWaitFor([&] { return completer->completionCount() == 2; }, dialogtest::kHungAfterMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return completer->popup()->isVisible(); }, dialogtest::kHungAfterMs));  // offered as the folder's entries come in
    QStringList offered;
    for (int i = 0; completer->setCurrentRow(i); ++i)
        offered << completer->currentCompletion();
    EXPECT_EQ(offered, (QStringList{m_root + "/audio", m_root + "/audit"}));
    QTest::keyClicks(field, "it");
    EXPECT_EQ(completer->completionCount(), 1);

    field->setText(m_root + "/audit");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(settled(chooser));
    EXPECT_EQ(chooser.directory(), m_root + "/audit");
    EXPECT_EQ(rows(chooser), (QStringList{"v2", "v10"})) << "numbers in names sort by value";
    EXPECT_TRUE(chooser.isVisible());
    auto* list = chooser.findChild<QListWidget*>(QStringLiteral("folders"));
    QTest::keyClick(list, Qt::Key_Backspace);
    ASSERT_TRUE(settled(chooser));
    EXPECT_EQ(chooser.directory(), m_root);
    list->setCurrentRow(0);
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(settled(chooser));
    EXPECT_EQ(chooser.directory(), m_root + "/audio") << "Return in the list opens the current row";
    EXPECT_EQ(rows(chooser), QStringList{"tophotos"});
    QTest::keyClick(list, Qt::Key_Backspace);
    ASSERT_TRUE(settled(chooser));
    field->clear();
    QTest::keyClicks(field, "aud");
    ASSERT_TRUE(QTest::qWaitFor([&] { return completer->completionCount() == 2; }, dialogtest::kHungAfterMs));
    QTest::keyClick(field, Qt::Key_Up, Qt::AltModifier);
    ASSERT_TRUE(settled(chooser));
    EXPECT_EQ(chooser.directory(), QFileInfo(m_root).path());
    field->clear();
    QTest::keyClicks(field, QFileInfo(m_root).fileName());
    ASSERT_TRUE(QTest::qWaitFor([&] { return completer->completionCount() == 1; }, dialogtest::kHungAfterMs));
    // Places: home first, "/" once (as a volume or on its own).
    auto* places = chooser.findChild<QListWidget*>(QStringLiteral("places"));
    int roots = 0;
    for (int i = 0; i < places->count(); ++i)
        roots += places->item(i)->data(Qt::UserRole).toString() == "/";
    EXPECT_EQ(roots, 1);
    {
        // No volume lists "/": it is still offered once.
        volumeSystem().readMounts = [] { return std::vector<svl::MountEntry>(); };
        FolderChooser bare(QStringLiteral("Choose"), m_root);
        resetVolumeSystem();
        const auto* bareRoots = bare.findChild<QListWidget*>(QStringLiteral("places"));
        int count = 0;
        for (int i = 0; i < bareRoots->count(); ++i)
            count += bareRoots->item(i)->data(Qt::UserRole).toString() == "/";
        EXPECT_EQ(count, 1);
    }
    Warnings warnings;
    field->setText(QStringLiteral("~"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(settled(chooser));
    EXPECT_EQ(chooser.directory(), QDir::homePath());
    EXPECT_EQ(places->selectedItems(), QList<QListWidgetItem*>{places->item(0)}) << "the place shown is marked";
    for (int i = 0; i < places->count(); ++i)
        if (places->item(i)->data(Qt::UserRole).toString() == "/")
            places->setCurrentRow(i);
    QTest::keyClick(places, Qt::Key_Return);
    ASSERT_TRUE(settled(chooser));
    EXPECT_EQ(chooser.directory(), "/");
    // Nothing above "/": the list and its current row stay.
    list->setCurrentRow(1);
    const QString current = field->text();
    QTest::keyClick(list, Qt::Key_Backspace);
    ASSERT_TRUE(settled(chooser));
    EXPECT_EQ(list->currentRow(), 1);
    EXPECT_EQ(field->text(), current);
    // A missing folder or a file is refused and the chooser stays where it was.
    const QStringList shown = rows(chooser);
    field->setText(m_root + "/missing");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return warnings.texts.size() == 1; }, dialogtest::kHungAfterMs));
    field->setText(m_root + "/profile");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return warnings.texts.size() == 2; }, dialogtest::kHungAfterMs));
    chooser.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return warnings.texts.size() == 3; }, dialogtest::kHungAfterMs));
    for (const QString& text : warnings.texts)
        EXPECT_TRUE(text.startsWith("Could not read")) << text.toStdString();
    EXPECT_EQ(chooser.directory(), "/");
    EXPECT_EQ(rows(chooser), shown);
    // A start folder that cannot be listed gives way to the home folder without a word, and
    // so does the home folder when it cannot be listed either.
    FolderChooser missing(QStringLiteral("Choose"), m_root + "/missing");
    ASSERT_TRUE(QTest::qWaitFor([&] { return missing.directory() == QDir::homePath(); }, dialogtest::kHungAfterMs));
    {
        const QByteArray home = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(m_root + "/nohome"));
        FolderChooser nowhere(QStringLiteral("Choose"), m_root + "/missing");
        const bool ended = QTest::qWaitFor([&] { return !nowhere.isListing(); }, dialogtest::kHungAfterMs);
        qputenv("HOME", home);
        ASSERT_TRUE(ended);
    }
    EXPECT_EQ(warnings.texts.size(), 3) << warnings.texts.join('|').toStdString();
    QTest::mouseClick(places->viewport(), Qt::LeftButton, {}, places->visualItemRect(places->item(0)).center());
    ASSERT_TRUE(settled(chooser));
    EXPECT_EQ(chooser.directory(), QDir::homePath());
    // A link to a folder is opened and chosen as itself.
    field->setText(m_root + "/linked");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(settled(chooser));
    EXPECT_EQ(chooser.directory(), m_root + "/linked");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chooser.result() == int(QDialog::Accepted); }, dialogtest::kHungAfterMs));
    EXPECT_EQ(chooser.selectedFolder(), m_root + "/linked");
}

TEST_F(FolderChooserTest, ADeadFuseMountIsRefusedWithinItsLimit) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    ::mkdir((m_dir / "dead").c_str(), 0755);
    hmtest::DeadFuseMount dead(m_dir / "dead");
    HM_ASSERT_SET_UP(dead);
    QElapsedTimer stopped;
    stopped.start();
    dead.abortAfter(kLetGo);
    expectRefused(m_root, m_root + "/dead", stopped);
}

// An NTFS volume whose ntfs-3g server answered, then was stopped: what the kernel remembers of
// it still answers, so only a question that reaches the server shows it dead.
TEST_F(FolderChooserTest, AMountWhoseServerStoppedIsRefusedWithinItsLimit) {
    if (!hmtest::isRoot() || !hmtest::haveTool("mkntfs") || !hmtest::haveTool("ntfs-3g"))
        GTEST_SKIP() << "needs root, mkntfs and ntfs-3g";
    hmtest::StoppedFuseMount ntfs(m_dir.path());
    ASSERT_TRUE(ntfs.ok()) << ntfs.error();
    const QString point = QString::fromStdString(ntfs.mountPoint());
    { FolderChooser first(QStringLiteral("Choose"), point); }  // the kernel now knows its root
    QElapsedTimer stopped;
    stopped.start();
    ntfs.stop(kLetGo);
    expectRefused(m_root, point, stopped);
}

// A folder on a mount served by the test, typed with Return, one row a case: one answering 8
// entries at a time, each batch held while the watch's clock moves 600 ms (the whole listing
// past the limit of 1 s), is listed in full; one whose OPENDIR is withheld does not answer once the
// limit has passed (the list stays); one whose listing fails part-way says so over what it
// found; one without entry types is listed by looking at each entry. A busy mark shows from
// Return until the listing answers or is given up, and the window's thread never asks the mount.
namespace {

struct ListingRow {
    const char* name;
    std::function<void(hmtest::FuseServer&)> setup, during;  // during: drives the server once Return is pressed
    int fewest, most;
    QString warning;
};

void PrintTo(const ListingRow& row, std::ostream* out) { *out << row.name; }

class MountListing : public FolderChooserTest, public ::testing::WithParamInterface<ListingRow> {};

// Descriptors of this process open on `folder` or below it.
int descriptorsIn(const QString& folder) {
    const QDir fds(QStringLiteral("/proc/self/fd"));
    int count = 0;
    for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        count += target == folder || target.startsWith(folder + u'/');
    }
    return count;
}

}  // namespace

TEST_P(MountListing, IsListedInFullOrSaysWhyNot) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    const ListingRow& row = GetParam();
    std::vector<hmtest::FuseEntry> sixty;
    for (int i = 0; i < 60; ++i)
        sixty.push_back({QStringLiteral("d%1").arg(i, 2, 10, QLatin1Char('0')).toStdString(),
                         hmtest::FuseEntry::Kind::Folder});
    hmtest::FuseServer server(sixty);
    row.setup(server);
    ASSERT_TRUE(server.mount(m_dir / row.name)) << server.error();
    const QString point = QString::fromStdString(server.mountPoint());
    const bool slow = std::string(row.name) == "slow";
    std::optional<svl::mountwatch_detail::ManualWatch> watch;
    if (slow)
        watch.emplace(svl::readMountInfo());
    FolderChooser chooser(QStringLiteral("Choose"), m_root);
    chooser.show();
    ASSERT_TRUE(settled(chooser));
    Warnings warnings;
    auto* field = chooser.findChild<QLineEdit*>();
    const auto* status = chooser.findChild<QLabel*>(QStringLiteral("listingStatus"));
    field->setText(point);
    QTest::keyClick(field, Qt::Key_Return);
    const auto* busy = chooser.findChild<QProgressBar*>(QStringLiteral("listingBusy"));
    EXPECT_FALSE(busy->isHidden()) << "while the list still shows the folder before";
    if (row.during)
        row.during(server);
    int batches = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (watch && server.withheldCount() > 0) {
                watch->tick();
                watch->advance(600ms);
                watch->tick();
                server.releaseWithheld();
                ++batches;
            }
            return !chooser.isListing() && !chooser.isChecking();
        },
        dialogtest::kHungAfterMs));  // its warning, if any, has been shown
    EXPECT_TRUE(!slow || batches >= 2) << batches;
    const int listed = chooser.directory() == point ? int(rows(chooser).size()) : 0;
    EXPECT_GE(listed, row.fewest);
    EXPECT_LE(listed, row.most);
    EXPECT_EQ(chooser.directory(), row.fewest > 0 ? point : m_root);
    EXPECT_EQ(warnings.texts.size(), row.warning.isEmpty() ? 0 : 1) << warnings.texts.join('|').toStdString();
    if (!row.warning.isEmpty()) {
        EXPECT_TRUE(warnings.texts.value(0).contains(row.warning)) << warnings.texts.value(0).toStdString();
    }
    // Said under what was found when that is not all there is; otherwise nothing is said.
    const bool partial = row.fewest > 0 && !row.warning.isEmpty();
    EXPECT_EQ(status->text().isEmpty(), !partial) << status->text().toStdString();
    EXPECT_TRUE(!partial || status->text().contains(row.warning)) << status->text().toStdString();
    EXPECT_TRUE(busy->isHidden());
    EXPECT_EQ(server.requestsFrom(gettid()), 0) << "the window's thread asked the mount";
    // Answered at last: once the listing's late call has returned, none of its descriptors is
    // still open and what it read late is not added.
    const QStringList shown = rows(chooser);
    server.releaseWithheld();
    ASSERT_TRUE(QTest::qWaitFor([] { return FolderListing::tasksAtWork() == 0; }, dialogtest::kHungAfterMs));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(descriptorsIn(point), 0);
    EXPECT_EQ(rows(chooser), shown);
    if (!slow || hmtest::testUserUid() == uid_t(-1))
        return;
    // The slow folder as the ordinary account. Nothing is shown there: a paint in the forked
    // child may wait for a painting thread the fork did not copy.
    chooser.hide();
    ::chmod(m_dir.path().c_str(), 0755);
    // The child's listing is answered as it asks, still eight entries at a time: no thread of
    // this process may be at work when it forks, or a lock it held then holds the child.
    server.clearRules();
    const int rc = hmtest::runAsTestUser([&] {
        ::alarm(dialogtest::kHungAfterMs / 1000);
        FolderChooser user(QStringLiteral("Choose"), point);
        const bool ended = QTest::qWaitFor([&] { return !user.isListing(); }, dialogtest::kHungAfterMs);
        return ended && user.directory() == point && rows(user).size() == 60 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(
    FolderChooserTest, MountListing,
    ::testing::Values(
        ListingRow{"slow",
                   [](hmtest::FuseServer& s) {
                       s.setReaddirChunk(8), s.addRule({hmtest::FuseOp::Readdir, "", hmtest::FuseAction::Withhold});
                   },
                   {}, 60, 60, {}},
        ListingRow{"silent",
                   [](hmtest::FuseServer& s) {
                       s.addRule({hmtest::FuseOp::Opendir, "", hmtest::FuseAction::Withhold});
                   },
                   {}, 0, 0, "does not answer"},
        // The first batch answered, the next read refused (each held until then: never given up).
        ListingRow{"failing",
                   [](hmtest::FuseServer& s) {
                       svl::setAnswerLimits({60s, 60s});
                       s.setReaddirChunk(8), s.addRule({hmtest::FuseOp::Readdir, "", hmtest::FuseAction::Withhold});
                   },
                   [](hmtest::FuseServer& s) {
                       EXPECT_TRUE(QTest::qWaitFor([&] { return s.withheldCount() == 1; }, dialogtest::kHungAfterMs));
                       s.releaseWithheld();
                       EXPECT_TRUE(QTest::qWaitFor([&] { return s.withheldCount() == 1; }, dialogtest::kHungAfterMs));
                       s.failWithheld(EIO);
                   },
                   6, 6, "Could not read"},  // the first batch holds "." and ".." too
        // Entries without a type are looked at one by one; one that fails (even with the error
        // a call given up reports) is no folder, and the listing is still whole.
        ListingRow{"untyped",
                   [](hmtest::FuseServer& s) {
                       s.setUntypedListing(true);
                       s.addRule({hmtest::FuseOp::Lookup, "d07", hmtest::FuseAction::Fail, EIO});
                       s.addRule({hmtest::FuseOp::Lookup, "d13", hmtest::FuseAction::Fail, ETIMEDOUT});
                   },
                   {}, 58, 58, {}},
        // One whose look is withheld: what came before it is shown, and nothing after it.
        ListingRow{"stuck",
                   [](hmtest::FuseServer& s) {
                       s.setUntypedListing(true), s.setReaddirChunk(8);
                       s.addRule({hmtest::FuseOp::Lookup, "d20", hmtest::FuseAction::Withhold});
                   },
                   {}, 8, 20, "does not answer"}),
    [](const ::testing::TestParamInfo<ListingRow>& info) { return std::string(info.param.name); });

// A typed folder listed slowly, its folder first and links to files after it: the completion
// list comes with the folder, and once closed it stays closed while batches without folders come.
TEST_F(FolderChooserTest, ACompletionListClosedStaysClosedWhileNoFolderComes) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    std::vector<hmtest::FuseEntry> tree = {{"dir", hmtest::FuseEntry::Kind::Folder}, {"file", hmtest::FuseEntry::Kind::File, 1}};
    for (int i = 0; i < 10; ++i)
        tree.push_back({"link" + std::to_string(i), hmtest::FuseEntry::Kind::Link, 0, "file"});
    tree.push_back({"dir2", hmtest::FuseEntry::Kind::Folder});
    hmtest::FuseServer server(tree);
    server.setReaddirChunk(1);
    ASSERT_TRUE(server.mount(m_dir / "slow")) << server.error();
    FolderChooser chooser(QStringLiteral("Choose"), m_root);
    chooser.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&chooser));
    ASSERT_TRUE(settled(chooser));
    server.setAnswerDelay(200ms);
    auto* field = chooser.findChild<QLineEdit*>();
    QCompleter* completer = field->completer();
    field->clear();
    QTest::keyClicks(field, m_root + "/slow/");
    ASSERT_TRUE(QTest::qWaitFor([&] { return completer->popup()->isVisible(); }, dialogtest::kHungAfterMs));
    QTest::keyClick(completer->popup(), Qt::Key_Escape);
    ASSERT_FALSE(completer->popup()->isVisible());
    const int asked = server.requestsSeen(hmtest::FuseOp::Readdir);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requestsSeen(hmtest::FuseOp::Readdir) >= asked + 3; }, dialogtest::kHungAfterMs));
    QCoreApplication::sendPostedEvents();  // the batches read before that request have been posted
    EXPECT_FALSE(completer->popup()->isVisible());
    // A folder that comes while the user is elsewhere (the places list) does not take the keyboard.
    chooser.findChild<QListWidget*>(QStringLiteral("places"))->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return completer->model()->rowCount() == 2; }, dialogtest::kHungAfterMs));
    EXPECT_FALSE(completer->popup()->isVisible());
}

// A healthy folder holding links into a mount that never answers (one to a folder in it, one to
// its top, which is reached without asking it): its folders are listed at once, the links are
// shown once they are given up (and at once while the mount is refused), and other folders on
// the same disk list after.
TEST_F(FolderChooserTest, ALinkIntoADeadMountCostsOnlyItself) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    hmtest::FuseServer dead({{"sub", hmtest::FuseEntry::Kind::Folder}});
    dead.addRule({hmtest::FuseOp::Any, "*", hmtest::FuseAction::Withhold});
    ASSERT_TRUE(dead.mount(m_dir / "dead")) << dead.error();
    // The watch's clock moves only here: each time the mount holds a new request, past its
    // limit, so the calls then waiting are given up.
    svl::mountwatch_detail::ManualWatch watch(svl::readMountInfo());
    int held = 0;
    const auto driven = [&](const std::function<bool()>& done) {
        return QTest::qWaitFor(
            [&] {
                if (dead.withheldCount() > held) {
                    held = dead.withheldCount();
                    watch.tick();
                    watch.advance(1001ms);
                    watch.tick();
                }
                return done();
            },
            dialogtest::kHungAfterMs);
    };
    ::symlink((m_dir / "dead/sub").c_str(), (m_dir / "photos/tosub").c_str());
    ::symlink((m_dir / "dead").c_str(), (m_dir / "photos/todead").c_str());
    ::mkdir((m_dir / "photos/a").c_str(), 0755);
    FolderChooser chooser(QStringLiteral("Choose"), m_root + "/photos");
    const auto settle = [&] { return driven([&] { return !chooser.isListing() && !chooser.isChecking(); }); };
    chooser.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&chooser));
    Warnings warnings;
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows(chooser) == QStringList{"a"}; }, dialogtest::kHungAfterMs));
    EXPECT_TRUE(chooser.isListing()) << "the link is still asked";
    EXPECT_FALSE(chooser.findChild<QProgressBar*>(QStringLiteral("listingBusy"))->isHidden());
    // Left before the link answers: its answer is not added to the next folder.
    auto* field = chooser.findChild<QLineEdit*>();
    field->setText(m_root);
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(settle());
    {
        // Its link given up: the links of another listing of photos, asked after it, were.
        bool given = false;
        FolderListing::Handlers handlers;
        handlers.linksDone = [&] { given = true; };
        FolderListing other(m_root + "/photos", false, std::move(handlers));
        ASSERT_TRUE(driven([&] { return given; }));
    }
    EXPECT_EQ(rows(chooser), (QStringList{"audio", "audit", "dead", "linked", "photos"}));
    field->setText(m_root + "/photos");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(settle());
    const auto linksShown = [&] {
        if (rows(chooser) != QStringList{"a", "todead", "tosub"})
            return false;
        const auto* list = chooser.findChild<QListWidget*>(QStringLiteral("folders"));
        return list->item(1)->toolTip().contains("does not answer") && list->item(2)->toolTip().contains("does not answer");
    };
    EXPECT_TRUE(linksShown()) << rows(chooser).join(' ').toStdString();
    // Its own folder and others on "/" list as ever; back in photos, while the mount is refused
    // at once, the links are still shown.
    for (const QString& next : {m_root, QStringLiteral("/"), m_root + "/photos"}) {
        field->setText(next);
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(settle());
        EXPECT_EQ(chooser.directory(), next);
        EXPECT_FALSE(rows(chooser).isEmpty());
    }
    EXPECT_TRUE(linksShown()) << rows(chooser).join(' ').toStdString();
    // Once the mount is asked again (its refusal has passed: a call of the test's own is let
    // through), the stuck links given up there answer late: the rows stand, nothing is added twice.
    svl::MountKey mount = svl::kUnknownMount;
    for (const svl::MountEntry& entry : svl::readMountInfo())
        if (entry.mountPoint == m_dir / "dead")
            mount = makedev(entry.major, entry.minor);
    watch.advance(1001ms);
    ASSERT_TRUE(svl::WatchedCall(mount).allowed());
    for (const QString& next : {m_root, m_root + "/photos"}) {
        field->setText(next);
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(settle());
    }
    ASSERT_TRUE(linksShown()) << rows(chooser).join(' ').toStdString();
    // One call may wait on several requests (the folder's attributes, then the name): each is
    // answered as it comes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dead.releaseWithheld(), FolderListing::tasksAtWork() == 0; }, dialogtest::kHungAfterMs));
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(linksShown()) << rows(chooser).join(' ').toStdString();
    EXPECT_TRUE(warnings.texts.isEmpty()) << warnings.texts.join('|').toStdString();
    EXPECT_EQ(dead.requestsFrom(gettid()), 0) << "the window's thread asked the mount";
}
