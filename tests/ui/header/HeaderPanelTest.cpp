/*
 * Tests the header panel: which sources its drop-down lists and in what order, how its request
 * items, scan button and funnel report to the window, how its space labels add up sizes across
 * volumes, and that mounts which never answer never block the window. The fixture tests run
 * against a FakeVolumes table, filled in SetUp with a system disk and a USB stick, and wait with
 * settle() until the panel has no question pending before reading its state. The root-only tests
 * build their own tmpfs, bind, Btrfs or FUSE mounts in a temporary folder. The dead-mount tests
 * also move a ManualWatch clock themselves, so a held call is given up only when the test says so.
 */
#include "ui/header/HeaderPanel.h"

#include "tests/support/FuseServer.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/header/HeaderTestSupport.h"
#include "core/scan/MountWatchDetail.h"
#include "ui/header/ScanButton.h"
#include "ui/header/SourceList.h"
#include "ui/header/VolumeCombo.h"

#include <QAbstractItemView>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>
#include <QTranslator>

#include "app/ValueFormat.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

using headertest::FakeVolumes;
using headertest::mountLine;

namespace {

constexpr uint64_t GB = 1000000000ull;

// A language whose word for "Cancel" is very long.
class LongCancel : public QTranslator {
public:
    // Every other source gets an empty string, which QTranslator treats as no translation, so only
    // "Cancel" changes.
    QString translate(const char*, const char* source, const char*, int) const override {
        return QLatin1String(source) == QLatin1String("Cancel")
                   ? QStringLiteral("Cancel the scan that is running right now, please")
                   : QString();
    }
    // Reports the translator as holding translations, so installing it counts as a change of
    // language.
    bool isEmpty() const override { return false; }
};

class HeaderPanelTest : public ::testing::Test {
protected:
    // Runs before each test, so a test may change `fake` before it builds its panel and still
    // start from the same two volumes.
    void SetUp() override {
        headertest::clearSettings();
        // The fields are mount id, device, root, mount point, type and source; the source is what
        // the drop-down shows in brackets.
        fake.table = mountLine(20, "8:1", "/", "/", "ext4", "/dev/sda1") +
                     mountLine(21, "8:17", "/", "/media/usb", "vfat", "/dev/sdb1");
        // The second value is the free space: "/" has 40 of 100 GB free and the stick 2 of 8,
        // which gives the sums checked later.
        fake.usage["/"] = FakeVolumes::answer(100 * GB, 40 * GB);
        fake.usage["/media/usb"] = FakeVolumes::answer(8 * GB, 2 * GB);
        // The label joins the device in the stick's entry as "STICK · /dev/sdb1".
        fake.labels["/dev/sdb1"] = QStringLiteral("STICK");
    }
    // Clears stored recent folders so they cannot leak into the next test.
    void TearDown() override { headertest::clearSettings(); }

    // Writes straight into the settings, as a stored list from an earlier run would be.
    static void store(const char* key, const QVariant& value) {
        AppSettings::instance()->settings()->setValue(QLatin1String(key), value);
    }
    // Lists the combo's entries, writing "---" for a separator; QComboBox marks its separators
    // with "separator" under AccessibleDescriptionRole.
    static QStringList items(const HeaderPanel& panel) {
        QStringList result;
        const QComboBox* combo = panel.sourceCombo();
        for (int i = 0; i < combo->count(); ++i) {
            const bool separator = combo->itemData(i, Qt::AccessibleDescriptionRole).toString() ==
                                   QLatin1String("separator");
            result.append(separator ? QStringLiteral("---") : combo->itemText(i));
        }
        return result;
    }
    // The gvfs share "smb://nas/media".
    static svl::SmbMountInfo nasMedia() {
        svl::SmbMountInfo share;
        share.server = "nas";
        share.share = "media";
        share.mountPoint = "/run/user/1000/gvfs/smb-share:server=nas,share=media";
        return share;
    }
    static QString text(const HeaderPanel& panel, const char* name) {
        return panel.findChild<QLabel*>(QLatin1String(name))->text();
    }
    // Order: total, used, used percentage, free, free percentage.
    static QStringList values(const HeaderPanel& panel) {
        QStringList result;
        for (const char* name :
             {"totalSpaceLabel", "usedSpaceLabel", "usedPercentLabel", "freeSpaceLabel", "freePercentLabel"})
            result.append(text(panel, name));
        return result;
    }
    // Waits until the panel has every answer it asked for: an answer is shown at once only when
    // it comes within a short grace, which a busy machine may not give it.
    static bool settle(const HeaderPanel& panel) {
        // Both kinds of question must be answered; waiting on one alone could read a half-built
        // list or stale sizes.
        return QTest::qWaitFor([&] { return !panel.sourcesPending() && !panel.spacePending(); }, 60000);
    }
    // setCurrentIndex alone emits no activated signal, which is the one the panel reacts to as a
    // user's choice, so it is emitted by hand. A failed ASSERT returns from this helper only.
    static void activate(HeaderPanel& panel, const QString& data) {
        const int index = panel.sourceCombo()->findData(data);
        ASSERT_GE(index, 0) << data.toStdString();
        panel.sourceCombo()->setCurrentIndex(index);
        emit panel.sourceCombo()->activated(index);
    }

    // The fixture's faked mounts, shares, labels and sizes; later changes to it are seen on the
    // panel's next question, as several tests rely on.
    FakeVolumes fake;
};

}  // namespace

// With nothing stored: the two volumes, one separator, then the four request items; the first
// volume is selected.
TEST_F(HeaderPanelTest, ListsVolumesFoldersAndSpecialItemsInOrder) {
    {
        HeaderPanel panel;
        ASSERT_TRUE(settle(panel));
        EXPECT_EQ(items(panel), (QStringList{"/ (/dev/sda1)", "/media/usb (STICK \u00B7 /dev/sdb1)", "---",
                                             "<Select Folder...>", "<Select Multiple...>", "<MFT file>",
                                             "<CSV file>"}));
        EXPECT_EQ(panel.selectedPath(), QStringLiteral("/"));
        EXPECT_FALSE(panel.isFolderSelection());
    }
    // Recent folders first, then the dialog's own folders not already there; volume roots once.
    store("customFolders", QStringList{"/home/a", "/media/usb", "/srv"});
    // "/media/usb" is a volume root and "/srv" is already a recent folder, so each of them appears
    // once in the list below.
    store("selectMultipleCustomFolders", QStringList{"/srv", "/opt"});
    fake.shares = {nasMedia()};
    HeaderPanel panel;
    ASSERT_TRUE(settle(panel));
    EXPECT_EQ(items(panel), (QStringList{"/ (/dev/sda1)", "/media/usb (STICK \u00B7 /dev/sdb1)", "smb://nas/media",
                                         "---", "/home/a", "/srv", "/opt", "---", "<Select Folder...>",
                                         "<Select Multiple...>", "<MFT file>", "<CSV file>"}));
    activate(panel, QStringLiteral("/opt"));
    EXPECT_TRUE(panel.isFolderSelection());
    // Counts the sources listed before the first separator: the two volumes and the share.
    EXPECT_EQ(HeaderPanel::selectableSources().size(), 3);
}

TEST_F(HeaderPanelTest, SpecialItemsEmitRequestsAndKeepOrLeaveTheSelection) {
    HeaderPanel panel;
    ASSERT_TRUE(settle(panel));
    QSignalSpy folder(&panel, &HeaderPanel::selectFolderRequested);
    QSignalSpy multiple(&panel, &HeaderPanel::selectMultipleRequested);
    QSignalSpy csv(&panel, &HeaderPanel::selectCsvRequested);
    QSignalSpy changed(&panel, &HeaderPanel::selectionChanged);

    // A real source is the only kind of item that emits selectionChanged here.
    activate(panel, QStringLiteral("/media/usb"));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toString(), QStringLiteral("/media/usb"));

    activate(panel, QLatin1String(HeaderPanel::kSelectFolderKey));
    activate(panel, QLatin1String(HeaderPanel::kSelectMultipleKey));
    EXPECT_EQ(folder.count(), 1);
    EXPECT_EQ(multiple.count(), 1);
    // Request items put the previous real item back, so the selection stays "/media/usb".
    EXPECT_EQ(changed.count(), 1) << "request items never report a selection";
    EXPECT_EQ(panel.selectedPath(), QStringLiteral("/media/usb"));

    // An import item becomes the current item itself, with no path.
    activate(panel, QLatin1String(HeaderPanel::kSelectCsvKey));
    EXPECT_EQ(csv.count(), 1);
    EXPECT_TRUE(panel.isCsvItem());
    EXPECT_TRUE(panel.selectedPath().isEmpty());
    // Rebuilding the list must restore the import item as current, not fall back to a volume.
    panel.refreshSources();
    EXPECT_TRUE(panel.isCsvItem()) << "a rebuild keeps the import item";
    // A request item chosen now returns to the CSV item, the last real one.
    activate(panel, QLatin1String(HeaderPanel::kSelectFolderKey));
    EXPECT_TRUE(panel.isCsvItem());
    activate(panel, QLatin1String(HeaderPanel::kSelectMftKey));
    EXPECT_TRUE(panel.isMftItem());
    EXPECT_TRUE(panel.selectedPath().isEmpty());
}

// Each selectPath of a new folder puts it at the front of customFolders; after eleven, f1 has
// dropped out.
TEST_F(HeaderPanelTest, RecentFoldersKeepTheNewestTen) {
    HeaderPanel panel;
    ASSERT_TRUE(settle(panel));
    QSignalSpy changes(AppSettings::instance(), &AppSettings::changed);
    for (int i = 1; i <= 11; ++i)
        panel.selectPath(QStringLiteral("/data/f%1").arg(i));
    const QStringList recent = AppSettings::instance()->settings()->value("customFolders").toStringList();
    ASSERT_EQ(recent.size(), 10);
    EXPECT_EQ(recent.first(), QStringLiteral("/data/f11"));
    EXPECT_EQ(recent.last(), QStringLiteral("/data/f2")) << "the 11th drops the oldest";
    EXPECT_EQ(panel.selectedPath(), QStringLiteral("/data/f11"));
    EXPECT_TRUE(panel.isFolderSelection());

    changes.clear();
    // Writing nothing is checked through the settings' changed signal, cleared just before.
    panel.selectPath(QStringLiteral("/data/f11"));  // already listed: nothing written
    panel.selectPath(QStringLiteral("/media/usb"));  // a volume: nothing written
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(panel.selectedPath(), QStringLiteral("/media/usb"));

    // The chosen folder shows through "<Select Folder...>", also when it is a recent folder.
    panel.setChosenFolder(QStringLiteral("/data/f5"));
    // The folder counts as chosen through the request item even though "/data/f5" is also listed
    // as a recent folder, and a rebuild keeps that item current.
    EXPECT_TRUE(panel.isSelectFolderItem());
    EXPECT_EQ(panel.selectedPath(), QStringLiteral("/data/f5"));
    panel.refreshSources();
    EXPECT_TRUE(panel.isSelectFolderItem());
}

TEST_F(HeaderPanelTest, NothingToSelectFallsBackToTheFirstItem) {
    // Only a proc mount, which is not offered, so no volume is listed at all.
    fake.table = mountLine(20, "0:5", "/", "/proc", "proc", "proc");
    HeaderPanel panel;
    ASSERT_TRUE(settle(panel));
    EXPECT_EQ(items(panel).first(), QStringLiteral("---")) << "no recent folders: one separator only";
    EXPECT_EQ(items(panel).count(QStringLiteral("---")), 1);
    // Index 0 is the separator itself, the first item when there is nothing else to select.
    EXPECT_EQ(panel.sourceCombo()->currentIndex(), 0);
}

TEST_F(HeaderPanelTest, ScanButtonStartsOrStopsAndBusyStateFollows) {
    HeaderPanel panel;
    ASSERT_TRUE(settle(panel));
    QSignalSpy scan(&panel, &HeaderPanel::scanRequested);
    QSignalSpy stop(&panel, &HeaderPanel::stopRequested);
    ScanButton* button = panel.scanButton();
    // Clicked while idle asks for a scan; clicked again while busy asks to stop, so each spy
    // counts one.
    emit button->clicked();
    panel.setBusy(true);
    EXPECT_EQ(button->text(), QStringLiteral("Cancel"));
    EXPECT_FALSE(panel.sourceCombo()->isEnabled());
    EXPECT_FALSE(button->isMenuEnabled());
    emit button->clicked();
    EXPECT_EQ(scan.count(), 1);
    EXPECT_EQ(stop.count(), 1);

    auto* progress = panel.findChild<QProgressBar*>(QStringLiteral("progressBar"));
    // A maximum of 0 turns QProgressBar into a busy indicator for unknown progress.
    panel.setProgress(-1);
    EXPECT_EQ(progress->maximum(), 0);
    panel.setProgress(40);
    EXPECT_EQ(progress->maximum(), 100);
    EXPECT_EQ(progress->value(), 40);
    panel.setProgress(-1);
    // Leaving the busy state restores the 0–100 range even though the last progress set was -1.
    panel.setBusy(false);
    EXPECT_EQ(progress->maximum(), 100);
    EXPECT_EQ(button->text(), QStringLiteral("Scan"));
    EXPECT_TRUE(panel.sourceCombo()->isEnabled());
    EXPECT_TRUE(button->isMenuEnabled());

    // The badge widens the button by 18; a long "Cancel" widens it and narrows the combo to 120 at least.
    const QFontMetrics metrics(button->font());
    // Both texts count so the button does not change width between idle and busy.
    const int text = std::max(metrics.horizontalAdvance(QStringLiteral("Scan")), metrics.horizontalAdvance("Cancel"));
    const int plainWidth = button->minimumWidth();
    EXPECT_EQ(plainWidth, std::max(text + 36, 85));
    panel.setElevated(true);
    EXPECT_EQ(button->minimumWidth(), std::max(text + 18 + 36, 85));
    const int caption = panel.findChild<QLabel*>(QStringLiteral("selectCaption"))->sizeHint().width();
    // Example: a 60 px caption and a 94 px button leave 426 − 60 − 94 = 272, inside [120, 279]; a
    // wider button can push the result below 120, which then holds.
    EXPECT_EQ(panel.sourceCombo()->width(), std::clamp(426 - caption - button->minimumWidth(), 120, 279));
    // Installed only around setElevated(false), which recomputes the widths; they keep the long
    // text's values after it is removed.
    LongCancel translator;
    QCoreApplication::installTranslator(&translator);
    panel.setElevated(false);
    QCoreApplication::removeTranslator(&translator);
    EXPECT_GT(button->minimumWidth(), plainWidth + 100);
    EXPECT_EQ(panel.sourceCombo()->width(), 120);
}

TEST_F(HeaderPanelTest, FunnelReportsClicksButNotProgrammaticChanges) {
    HeaderPanel panel;
    ASSERT_TRUE(settle(panel));
    auto* funnel = panel.findChild<QToolButton*>(QStringLiteral("funnelButton"));
    QSignalSpy toggled(&panel, &HeaderPanel::filterPanelToggled);
    // A programmatic change sets the button without emitting filterPanelToggled.
    panel.setFilterPanelChecked(true);
    EXPECT_TRUE(funnel->isChecked());
    EXPECT_EQ(toggled.count(), 0);
    // The panel must leave the button's blocked state as it found it, not unblock signals someone
    // else blocked.
    funnel->blockSignals(true);
    panel.setFilterPanelChecked(false);
    EXPECT_TRUE(funnel->signalsBlocked()) << "an outer block stays in force";
    funnel->blockSignals(false);
    funnel->click();
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_TRUE(toggled[0][0].toBool());

    QSignalSpy denied(&panel, &HeaderPanel::accessDeniedClicked);
    // Hidden until the panel is told that access was denied.
    auto* deniedButton = panel.findChild<QToolButton*>(QStringLiteral("accessDeniedButton"));
    EXPECT_TRUE(deniedButton->isHidden());
    panel.setAccessDeniedVisible(true);
    EXPECT_FALSE(deniedButton->isHidden());
    deniedButton->click();
    EXPECT_EQ(denied.count(), 1);
}

TEST_F(HeaderPanelTest, SpaceLabelsOfVolumesFoldersImportsAndSeveralRoots) {
    HeaderPanel panel;
    ASSERT_TRUE(settle(panel));
    // Called once before the stick is activated and once after; the checks below hold for the
    // state after the second call.
    panel.updateSpaceLabels(QStringLiteral("/media/usb"));
    activate(panel, QStringLiteral("/media/usb"));
    panel.updateSpaceLabels(QStringLiteral("/media/usb"));
    ASSERT_TRUE(settle(panel));
    EXPECT_EQ(text(panel, "selectionLabel"), QStringLiteral("/media/usb"));
    EXPECT_EQ(text(panel, "selectionDetailLabel"), QStringLiteral("  STICK \u00B7 /dev/sdb1"));
    // 8 GB total, 6 GB used and 2 GB free become 7.5, 5.6 and 1.9 binary gigabytes; 6 of 8 is
    // 75.0%, 2 of 8 is 25.0%.
    EXPECT_EQ(values(panel), (QStringList{"7.5\u00A0GB", "5.6\u00A0GB", "(75.0%)", "1.9\u00A0GB", "(25.0%)"}));

    // Roots add the space of their volumes, each volume once.
    panel.showMultiple({QStringLiteral("/home/a"), QStringLiteral("/media/usb/b"), QStringLiteral("/home/b")});
    // "/home/a" and "/home/b" both lie on "/", so it counts once: 100 + 8 = 108 GB total and 40 +
    // 2 = 42 GB free; 66 of 108 used is 61.1%, 42 of 108 free is 38.9%.
    ASSERT_TRUE(settle(panel));
    EXPECT_EQ(text(panel, "selectionLabel"), QStringLiteral("<Multiple>"));
    EXPECT_EQ(text(panel, "selectionDetailLabel"), QStringLiteral("  [/home/a] [/media/usb/b] [/home/b]"));
    EXPECT_EQ(panel.spaceTotal(), 108 * GB);
    EXPECT_EQ(panel.spaceFree(), 42 * GB);
    EXPECT_EQ(values(panel)[2], QStringLiteral("(61.1%)"));
    EXPECT_EQ(values(panel)[4], QStringLiteral("(38.9%)"));
    // Sums that would pass 2^64 stop at the largest count.
    fake.usage["/"] = fake.usage["/media/usb"] = FakeVolumes::answer(~0ull - 5, ~0ull - 5);
    // The totals and the free sums both saturate at ~0ull, so used is the largest count minus
    // itself, 0.
    panel.showMultiple({QStringLiteral("/media/usb"), QStringLiteral("/home/a")});
    ASSERT_TRUE(settle(panel));
    EXPECT_EQ(panel.spaceTotal(), ~0ull);
    EXPECT_EQ(values(panel)[1], formatSize(0));
    // Restores the sizes from SetUp for the rest of the test.
    fake.usage["/"] = FakeVolumes::answer(100 * GB, 40 * GB);
    fake.usage["/media/usb"] = FakeVolumes::answer(8 * GB, 2 * GB);
    // One root on no volume clears all sizes.
    fake.table = mountLine(21, "8:17", "/", "/media/usb", "vfat", "/dev/sdb1");
    // With "/" gone from the table, "/gone" lies on no listed volume, so no sum is shown at all.
    panel.showMultiple({QStringLiteral("/media/usb"), QStringLiteral("/gone")});
    ASSERT_TRUE(settle(panel));
    EXPECT_EQ(values(panel), QStringList(5, QString()));
    EXPECT_EQ(panel.spaceTotal(), 0u);
    panel.clearMultipleSources();

    // The first import passes zero sizes and a false last argument; all five labels stay empty.
    panel.showImportedFile(QStringLiteral("/tmp/x.csv"), false, 0, 0, false);
    EXPECT_TRUE(panel.isCsvItem());
    EXPECT_EQ(text(panel, "selectionLabel"), QStringLiteral("<CSV file>"));
    EXPECT_EQ(text(panel, "selectionDetailLabel"), QStringLiteral("  /tmp/x.csv"));
    EXPECT_EQ(values(panel), QStringList(5, QString()));
    // Free is 1500 against a total of 1000: used is shown as 0, and free as 150.0%.
    panel.showImportedFile(QStringLiteral("/tmp/c.mft"), true, 1000, 1500, true);
    EXPECT_EQ(text(panel, "selectionLabel"), QStringLiteral("<MFT file>"));
    EXPECT_EQ(values(panel)[1], formatSize(0)) << "free above total: nothing used";
    EXPECT_EQ(values(panel)[4], QStringLiteral("(150.0%)"));
    panel.clearImportedSource();

    // A folder on the stick shows under "<Folder>" with the stick's whole volume size.
    panel.selectPath(QStringLiteral("/media/usb/photos"));
    panel.updateSpaceLabels(QStringLiteral("/media/usb/photos"));
    ASSERT_TRUE(settle(panel));
    EXPECT_EQ(text(panel, "selectionLabel"), QStringLiteral("<Folder>"));
    EXPECT_EQ(text(panel, "selectionDetailLabel"), QStringLiteral("  /media/usb/photos"));
    EXPECT_EQ(panel.spaceTotal(), 8 * GB);
}

// Folders of one real volume, also through a bind mount of it, count its space once; another
// volume adds its own.
TEST(HeaderPanelVolumes, SeveralRootsCountEachVolumeOnce) {
    // tmpfs and bind mounts can only be made by root.
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting needs root";
    headertest::clearSettings();
    hmtest::TempDir dir("hm-space-once");
    const std::string one = dir / "one", two = dir / "two", bound = dir / "bound";
    for (const std::string& point : {one, two, bound})
        ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
    hmtest::Mounts mounts;
    ASSERT_TRUE(mounts.mount("-t tmpfs -o size=64m none", one));
    ASSERT_TRUE(mounts.mount("-t tmpfs -o size=16m none", two));
    // The results are OR-ed: the sum is 0 only if both mkdir calls returned 0.
    ASSERT_EQ(::mkdir((one + "/a").c_str(), 0755) | ::mkdir((one + "/b").c_str(), 0755), 0);
    // `bound` shows part of the first tmpfs under another path, still the same volume.
    ASSERT_TRUE(mounts.bind(one + "/b", bound));
    // The expected values are read from the real file systems, since tmpfs sizes depend on the
    // page size and rounding.
    const VolumeUsage first = statVolume(one), second = statVolume(two);
    ASSERT_GT(first.total, 0u);
    ASSERT_GT(second.total, 0u);

    HeaderPanel panel;
    // Waits for the sizes only; this panel's source list is not read here.
    const auto show = [&panel](const std::vector<std::string>& roots) {
        QStringList list;
        for (const std::string& root : roots)
            list << QString::fromStdString(root);
        panel.showMultiple(list);
        return QTest::qWaitFor([&] { return !panel.spacePending(); }, 60000);
    };
    // Two folders of one tmpfs: its size once, not twice.
    ASSERT_TRUE(show({one + "/a", one + "/b"}));
    EXPECT_EQ(panel.spaceTotal(), first.total);
    EXPECT_EQ(panel.spaceFree(), first.available);
    // The bind mount adds nothing on top of the first tmpfs; only the second tmpfs adds its own.
    ASSERT_TRUE(show({one + "/a", bound, two}));
    EXPECT_EQ(panel.spaceTotal(), first.total + second.total);
    EXPECT_EQ(panel.spaceFree(), first.available + second.available);
    headertest::clearSettings();
}

// A Btrfs volume with a subvolume mounted on its own, as / and /home usually are: a folder of
// each is on another st_dev, yet on one volume, counted once.
TEST(HeaderPanelVolumes, BtrfsSubvolumesCountTheirVolumeOnce) {
    // Loop devices and mounting need root; Btrfs also needs both its tools.
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting needs root";
    if (!hmtest::haveTool("mkfs.btrfs") || !hmtest::haveTool("btrfs"))
        GTEST_SKIP() << "btrfs-progs missing";
    headertest::clearSettings();
    hmtest::TempDir dir("hm-space-btrfs");
    // A fresh 128-sized Btrfs image on a loop device, mounted under the temporary folder.
    hmtest::LoopMount volume(dir.path(), "mkfs.btrfs -q -f", 128);
    ASSERT_TRUE(volume.ok()) << volume.error();
    const std::string top = volume.mountPoint(), home = dir / "home";
    ASSERT_EQ(hmtest::sh("btrfs -q subvolume create " + hmtest::shQuote(top + "/@home") + " >/dev/null"), 0);
    ASSERT_EQ(::mkdir((top + "/plain").c_str(), 0755) | ::mkdir((top + "/@home/docs").c_str(), 0755) |
                  ::mkdir(home.c_str(), 0755),
              0);
    hmtest::Mounts mounts;  // declared after the volume: unmounted before it goes
    // Mounts only the "@home" subvolume at `home`, as a system with a separate /home does.
    ASSERT_TRUE(mounts.mount("-o subvol=@home " + hmtest::shQuote(volume.device()), home));
    struct stat plain {}, docs {};
    ASSERT_EQ(::stat((top + "/plain").c_str(), &plain) | ::stat((home + "/docs").c_str(), &docs), 0);
    // Confirms the premise: the two folders report different devices, so st_dev alone would count
    // the volume twice.
    ASSERT_NE(plain.st_dev, docs.st_dev);
    ASSERT_EQ(hmtest::sh("btrfs -q filesystem sync " + hmtest::shQuote(top)), 0);  // free space stays put
    const VolumeUsage before = statVolume(top);
    ASSERT_GT(before.total, 0u);

    HeaderPanel panel;
    panel.showMultiple({QString::fromStdString(top + "/plain"), QString::fromStdString(home + "/docs")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.spacePending(); }, 60000));
    const VolumeUsage after = statVolume(top);
    EXPECT_EQ(panel.spaceTotal(), before.total);
    // Free space may move between the two reads, so it is checked only within the range seen
    // before and after.
    EXPECT_GE(panel.spaceFree(), std::min(before.available, after.available));
    EXPECT_LE(panel.spaceFree(), std::max(before.available, after.available));
    headertest::clearSettings();
}

TEST_F(HeaderPanelTest, GvfsShareShowsItsAddressAndSizes) {
    const std::string point = nasMedia().mountPoint;
    // The mount that gvfs shares live under; the share's own point lies below it.
    fake.table += mountLine(30, "0:60", "/", "/run/user/1000/gvfs", "fuse.gvfsd-fuse", "gvfsd-fuse");
    fake.shares = {nasMedia()};
    fake.usage[point] = FakeVolumes::answer(4 * GB, GB);
    HeaderPanel panel;
    ASSERT_TRUE(settle(panel));
    activate(panel, QString::fromStdString(point));
    panel.updateSpaceLabels(QString::fromStdString(point));
    ASSERT_TRUE(settle(panel));
    EXPECT_EQ(text(panel, "selectionLabel"), QStringLiteral("smb://nas/media"));
    // A share shows its address as the selection and no device detail.
    EXPECT_TRUE(text(panel, "selectionDetailLabel").isEmpty());
    EXPECT_EQ(panel.spaceTotal(), 4 * GB);
}

// The dead mounts' calls never come back, and the watch's clock moves only when the test
// moves it: a window that waited for one of them anywhere would never come back either.
TEST_F(HeaderPanelTest, DeadNetworkMountNeverHoldsTheWindow) {
    // The first limit applies to the dead mounts, the second to local disks; 1001 ms below passes
    // both.
    hmtest::ShortAnswerLimits limits(std::chrono::milliseconds(300), std::chrono::milliseconds(1000));
    fake.table += mountLine(40, "0:4101", "/", "/mnt/dead", "nfs4", "gone:/export") +
                  mountLine(42, "8:4102", "/", "/mnt/hung", "ext4", "/dev/sdq1");
    // Calls for these paths never return in the fake, however long the test waits.
    fake.blocking = {"/mnt/dead", "/mnt/dead/photos", "/mnt/hung"};
    // A watch whose clock moves only through advance(); the table is read once, as it stands here.
    svl::mountwatch_detail::ManualWatch watch(svl::parseMountInfo(fake.table));
    // Turns the event loop until `done`; each time a dead mount holds a new call, the clock
    // moves past both limits.
    int held = 0;
    const auto wait = [&](const std::function<bool()>& done) {
        return QTest::qWaitFor(
            [&] {
                // A rise in the count means a dead mount holds a new call, which the next ticks
                // give up.
                const int now =
                    fake.callsFor("/mnt/dead") + fake.callsFor("/mnt/dead/photos") + fake.callsFor("/mnt/hung");
                if (now > held) {
                    held = now;
                    watch.tick();
                    watch.advance(std::chrono::milliseconds(1001));
                    watch.tick();
                }
                return done();
            },
            60000);
    };
    HeaderPanel panel;
    EXPECT_TRUE(items(panel).contains(QStringLiteral("/mnt/dead (gone:/export)")));
    // Both are offered at once, before their answers are in.
    EXPECT_TRUE(items(panel).contains(QStringLiteral("/mnt/hung (/dev/sdq1)"))) << "offered while asked";
    activate(panel, QStringLiteral("/mnt/dead"));
    panel.updateSpaceLabels(QStringLiteral("/mnt/dead/photos"));
    EXPECT_EQ(text(panel, "selectionLabel"), QStringLiteral("/mnt/dead/photos"));
    // While the dead mount's sizes are pending, the labels stay empty rather than showing old
    // values.
    EXPECT_EQ(values(panel), QStringList(5, QString()));
    ASSERT_TRUE(wait([&] { return !panel.sourcesPending() && !panel.spacePending(); }));
    // Given up: offered without sizes; the other volumes show theirs, alone or beside it. A
    // local disk offered while asked is no longer offered once given up.
    EXPECT_TRUE(items(panel).contains(QStringLiteral("/mnt/dead (gone:/export)")));
    EXPECT_FALSE(items(panel).contains(QStringLiteral("/mnt/hung (/dev/sdq1)")));
    EXPECT_EQ(panel.selectedPath(), QStringLiteral("/mnt/dead"));
    EXPECT_EQ(values(panel), QStringList(5, QString()));
    panel.updateSpaceLabels(QStringLiteral("/media/usb"));
    ASSERT_TRUE(wait([&] { return !panel.spacePending(); }));
    EXPECT_EQ(panel.spaceTotal(), 8 * GB);

    // Opening the drop-down with unchanged mounts rebuilds nothing; a new mount shows up, and
    // so does a new share, found by listing them again.
    const int calls = fake.usageCalls();
    panel.sourceCombo()->showPopup();
    panel.sourceCombo()->hidePopup();
    ASSERT_TRUE(wait([&] { return !panel.sourcesPending(); }));
    EXPECT_EQ(fake.usageCalls(), calls) << "only the shares are listed again";
    fake.table += mountLine(41, "8:33", "/", "/media/new", "ext4", "/dev/sdc1");
    fake.usage["/media/new"] = FakeVolumes::answer(GB, GB);
    panel.sourceCombo()->showPopup();
    panel.sourceCombo()->hidePopup();
    // Checked without waiting: a mount added to the table is listed as soon as the popup opens.
    EXPECT_TRUE(items(panel).contains(QStringLiteral("/media/new (/dev/sdc1)")));
    EXPECT_EQ(panel.selectedPath(), QStringLiteral("/mnt/dead"));
    ASSERT_TRUE(wait([&] { return !panel.sourcesPending(); }));
    // A share is found only when the shares are listed again, so this one needs a wait.
    fake.shares = {nasMedia()};
    panel.sourceCombo()->showPopup();
    panel.sourceCombo()->hidePopup();
    EXPECT_TRUE(wait([&] { return items(panel).contains(QStringLiteral("smb://nas/media")); }));
    EXPECT_EQ(panel.selectedPath(), QStringLiteral("/mnt/dead"));
    panel.showMultiple({QStringLiteral("/media/usb"), QStringLiteral("/mnt/dead")});
    ASSERT_TRUE(wait([&] { return !panel.spacePending(); }));
    // One root whose volume was given up leaves the whole sum empty.
    EXPECT_EQ(values(panel), QStringList(5, QString())) << "one root without sizes: no sum";
}

// The real mounts: a start folder that is a link into a dead FUSE mount costs that mount only;
// a slow one shows its space. The watch's clock moves only when the test moves it, and the
// header sees only the system disk and the test's own mounts (other tests' stuck disks would
// hold its questions for their own limits).
TEST(HeaderPanelDeadMount, ALinkIntoADeadMountCostsOnlyThatMountAndASlowMountAnswers) {
    // Needs root to mount a FUSE file system.
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    headertest::clearSettings();
    AppSettings::instance()->setSaveEnabled(false);
    // Local disks keep their long limit: only the dead mount may be given up.
    hmtest::ShortAnswerLimits limits(std::chrono::milliseconds(300), std::chrono::seconds(15));
    hmtest::TempDir dir("hm-header-dead");
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
    // Makes the panel see only "/" and mounts below the temporary folder or the runtime folder;
    // rfind(prefix, 0) == 0 tests that a path starts with the prefix. The destructor restores the
    // real volume system.
    struct OwnMounts {
        OwnMounts(const std::string& a, const std::string& b) {
            volumeSystem().readMounts = [a, b] {
                std::vector<svl::MountEntry> own;
                for (const svl::MountEntry& entry : svl::readMountInfo())
                    if (entry.mountPoint == "/" || entry.mountPoint.rfind(a + "/", 0) == 0 ||
                        entry.mountPoint.rfind(b + "/", 0) == 0)
                        own.push_back(entry);
                return own;
            };
        }
        ~OwnMounts() { resetVolumeSystem(); }
    } own(dir.path(), runtime);
    // Starts with no table; drive() loads the current one before each tick, since the test keeps
    // adding mounts.
    svl::mountwatch_detail::ManualWatch watch;
    // Turns the event loop until `done`; each time one of `servers` holds a new request, the
    // clock moves `step` past the calls then waiting.
    const auto drive = [&](const std::function<bool()>& done, std::vector<const hmtest::FuseServer*> servers,
                           std::chrono::milliseconds step) {
        // `held` starts at 0 on each call, so the first poll moves the clock once if a server
        // already holds requests from before.
        int held = 0;
        return QTest::qWaitFor(
            [&] {
                int now = 0;
                for (const hmtest::FuseServer* server : servers)
                    now += server->withheldCount();
                if (now > held) {
                    held = now;
                    watch.setMountTable(svl::readMountInfo());
                    watch.tick();
                    watch.advance(step);
                    watch.tick();
                }
                return done();
            },
            60000);
    };
    const std::string point = dir / "dead", link = dir / "link";
    hmtest::FuseServer dead({{"sub", hmtest::FuseEntry::Kind::Folder}});
    // Every request to this mount is held, so any call into it hangs until given up.
    dead.addRule({hmtest::FuseOp::Any, "*", hmtest::FuseAction::Withhold});
    ASSERT_TRUE(dead.mount(point)) << dead.error();
    // The start folder is a link, so only resolving it leads into the dead mount.
    ASSERT_EQ(::symlink(point.c_str(), link.c_str()), 0);
    const QString start = QString::fromStdString(link);

    HeaderPanel panel;
    panel.selectPath(start);
    panel.updateSpaceLabels(start);
    ASSERT_TRUE(drive([&] { return !panel.sourcesPending() && !panel.spacePending(); }, {&dead},
                      std::chrono::milliseconds(301)));
    // The link's volume was given up, so no sizes are known.
    EXPECT_EQ(panel.spaceTotal(), 0u) << "the link's volume does not answer: no sizes";
    panel.refreshSources();
    ASSERT_TRUE(drive([&] { return !panel.sourcesPending(); }, {&dead}, std::chrono::milliseconds(301)));
    // The dead mount's refusal must not take the system disk out of the list.
    EXPECT_GE(panel.sourceCombo()->findData(QStringLiteral("/")), 0) << "the system disk is still offered";
    panel.updateSpaceLabels(QStringLiteral("/"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.spacePending(); }, 60000));
    EXPECT_GT(panel.spaceTotal(), 0u);

    // A mount slower than the window may wait, but answering within its limit, shows its space.
    hmtest::ShortAnswerLimits slowLimits(std::chrono::milliseconds(1500), std::chrono::seconds(15));
    hmtest::FuseServer slow({{"a", hmtest::FuseEntry::Kind::Folder}});
    // Only statfs is held, so the mount looks alive but slow to report its space.
    slow.addRule({hmtest::FuseOp::Statfs, "*", hmtest::FuseAction::Withhold});
    ASSERT_TRUE(slow.mount(dir / "slow")) << slow.error();
    panel.updateSpaceLabels(QString::fromStdString(dir / "slow/a"));
    // Moves the clock only once the statfs call is actually held.
    ASSERT_TRUE(QTest::qWaitFor([&] { return slow.withheldCount() == 1; }, 60000));
    watch.setMountTable(svl::readMountInfo());
    watch.tick();
    // 1400 ms stays under the 1500 ms limit, so the call is not given up before it is released.
    watch.advance(std::chrono::milliseconds(1400));
    watch.tick();
    slow.releaseWithheld();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.spacePending(); }, 60000));
    EXPECT_GT(panel.spaceTotal(), 0u) << "slow is not dead";

    // A share list that does not answer (gvfs stopped) is given up on the gvfs mount's limit,
    // not on that of a local disk the table lists after it.
    hmtest::FuseServer gvfs({{"x", hmtest::FuseEntry::Kind::Folder}});
    // Marked as a gvfs FUSE mount and mounted where the share list is read, holding every request.
    gvfs.setSubtype("gvfsd-fuse");
    gvfs.addRule({hmtest::FuseOp::Any, "*", hmtest::FuseAction::Withhold});
    ASSERT_TRUE(gvfs.mount(runtime + "/gvfs")) << gvfs.error();
    // A tmpfs mounted later, so it comes after the gvfs mount in the table and keeps its 15 s
    // limit.
    hmtest::Mounts after;
    ::mkdir((dir / "after").c_str(), 0755);
    ASSERT_TRUE(after.mount("-t tmpfs none", dir / "after"));
    panel.refreshSources();
    // Each step of 1501 ms passes the 1500 ms limit still in force but not the 15 s one, so only
    // the gvfs and dead mounts can be given up.
    ASSERT_TRUE(drive([&] { return !panel.sourcesPending(); }, {&gvfs, &dead}, std::chrono::milliseconds(1501)));
    EXPECT_GT(gvfs.withheldCount(), 0) << "the share list was asked";
    // The window's own thread waited on none of them.
    for (const hmtest::FuseServer* server : {&dead, &slow, &gvfs})
        EXPECT_EQ(server->requestsFrom(gettid()), 0) << server->mountPoint();
    headertest::clearSettings();
}

// A label wider than the combo loses its end in either direction: in a right-to-left window
// the style alone would clip its start, the mount point.
TEST(VolumeComboText, ALongLabelIsCutAtItsEndInEitherDirection) {
    VolumeRecord volume;
    volume.rootPath = QStringLiteral("/mnt/nas/library");
    volume.device = QStringLiteral("nas.example:/export/a/very/long/path/of/the/share");
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        SCOPED_TRACE(direction == Qt::RightToLeft ? "right to left" : "left to right");
        VolumeCombo combo;
        combo.setLayoutDirection(direction);
        combo.addItem(volumeItemText(volume));
        // 160 px is narrower than the full label, so the combo must cut it.
        combo.resize(160, combo.sizeHint().height());
        const QString shown = combo.shownText();
        // The shown text differs from the item's text only when it was cut.
        ASSERT_NE(shown, combo.currentText());
        QString plain = shown;
        // Strips the Unicode directional isolate controls U+2066–U+2069 so only visible characters
        // are compared.
        plain.remove(QRegularExpression(QStringLiteral("[\u2066-\u2069]")));
        // The mount point at the start survives in both directions; the cut falls at the end,
        // marked by an ellipsis.
        EXPECT_TRUE(plain.startsWith(QStringLiteral("/mnt/nas"))) << plain.toStdString();
        EXPECT_TRUE(plain.endsWith(QStringLiteral("…"))) << plain.toStdString();
        // The cut text, isolates included, fits the combo's 160 px.
        EXPECT_LE(combo.fontMetrics().horizontalAdvance(shown), 160);
        // Every isolate the cut opened is closed again.
        EXPECT_EQ(shown.count(QChar(0x2069)), shown.count(QRegularExpression(QStringLiteral("[\u2066-\u2068]"))));
    }
}
