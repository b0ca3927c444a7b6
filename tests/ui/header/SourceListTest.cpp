/*
 * Checks how mount-table text becomes the list of offered volumes. parseMountInfo builds the
 * entries, and selectVolumes filters them, asking the injected usage callback only about
 * candidates and the label callback for names. SourceProbe does the same live through FakeVolumes
 * and a ManualWatch whose clock moves only on advance, so stuck size queries are given up at a
 * chosen moment. Smaller tests pin the label and percent texts, device labels read from a folder
 * of links, real statfs answers, and that path and size queries close every descriptor they open,
 * also with descriptor 0 free.
 */
#include "ui/header/SourceList.h"

#include "core/scan/MountWatchDetail.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/header/HeaderTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <optional>

#include <sys/stat.h>

using headertest::FakeVolumes;
using headertest::mountLine;

namespace {

// Decimal gigabytes, so totals such as 100 * GB compare exactly with what the fake usage answers.
constexpr uint64_t GB = 1000000000ull;

// Keeps selectVolumes' order, so comparing the lists checks the order of the offer as well as its
// members.
QStringList roots(const QList<VolumeRecord>& volumes) {
    QStringList result;
    for (const VolumeRecord& v : volumes)
        result.append(v.rootPath);
    return result;
}

}  // namespace

TEST(SourceList, OffersRealVolumesAndDropsPseudoMounts) {
    std::string text;
    text += mountLine(20, "8:1", "/", "/", "ext4", "/dev/sda1");
    text += mountLine(21, "0:5", "/", "/proc", "proc", "proc");
    text += mountLine(22, "0:30", "/", "/tmp/scratch", "tmpfs", "tmpfs");
    text += mountLine(23, "0:31", "/", "/run/user/1000", "tmpfs", "tmpfs");
    text += mountLine(24, "8:17", "/", "/run/userdata", "ext4", "/dev/sdb1");
    text += mountLine(25, "8:18", "/", "/run/user/1000/stick", "vfat", "/dev/sdb2");
    text += mountLine(26, "0:40", "/", "/mnt/nfs", "nfs4", "server:/export");
    text += mountLine(27, "0:41", "/", "/media/win", "fuseblk", "/tmp/img.ntfs");
    text += mountLine(28, "0:42", "/", "/mnt/ssh", "fuse.sshfs", "me@host:");
    text += mountLine(29, "0:43", "/", "/mnt/other", "fuse.rclone", "remote:");
    text += mountLine(30, "7:0", "/", "/snap/core/1", "squashfs", "/dev/loop0");
    text += mountLine(31, "8:19", "/", "/media/usb", "vfat", "/dev/sdc1");
    // This entry carries the same device number 8:1 as "/" and is not offered.
    text += mountLine(32, "8:1", "/", "/boot/efi", "vfat", "/dev/sda2");
    text += mountLine(33, "0:50", "/", "/mnt/empty", "ext4", "/dev/sdd1");
    const auto table = svl::parseMountInfo(text);

    std::map<std::string, VolumeUsage> usage;
    for (const char* point : {"/", "/tmp/scratch", "/run/userdata", "/run/user/1000/stick", "/mnt/nfs", "/media/win",
                              "/mnt/ssh", "/mnt/other", "/snap/core/1", "/media/usb", "/boot/efi"})
        usage[point] = FakeVolumes::answer(100 * GB, 40 * GB);
    // A total of zero drops the mount even though it is ext4 on a real device.
    usage["/mnt/empty"] = FakeVolumes::answer(0, 0);  // reports no size
    // Records each mount point the usage callback is asked about, so the test can show which
    // mounts are filtered out before any size query.
    QStringList asked;
    const QList<VolumeRecord> volumes = selectVolumes(
        table,
        [&](const svl::MountEntry& e) {
            asked.append(QString::fromStdString(e.mountPoint));
            return usage[e.mountPoint];
        },
        [](const svl::MountEntry& e) { return e.mountPoint == "/media/usb" ? QStringLiteral("STICK") : QString(); });

    EXPECT_EQ(roots(volumes), (QStringList{"/", "/run/userdata", "/mnt/nfs", "/media/win", "/mnt/ssh", "/media/usb"}));
    EXPECT_FALSE(asked.contains("/proc")) << "pseudo folders are never asked for a size";
    EXPECT_FALSE(asked.contains("/tmp/scratch"));
    ASSERT_EQ(volumes.size(), 6);
    // The text is "root (label · device)"; with no label, only the source shows, as the next line
    // shows.
    EXPECT_EQ(volumeItemText(volumes[5]), QStringLiteral("/media/usb (STICK \u00B7 /dev/sdc1)"));
    EXPECT_EQ(volumeItemText(volumes[2]), QStringLiteral("/mnt/nfs (server:/export)"));
    EXPECT_EQ(volumes[0].usage.total, 100 * GB);
}

TEST(SourceList, GroupsBtrfsAndDropsBindMountsAndHiddenMounts) {
    std::string text;
    text += mountLine(20, "0:40", "/", "/data", "btrfs", "/dev/sdb1");
    // Same source, other subvolume: only the first btrfs mount, /data, is offered.
    text += mountLine(21, "0:41", "/home", "/home", "btrfs", "/dev/sdb1");  // same file system, other subvolume
    text += mountLine(22, "8:1", "/", "/", "ext4", "/dev/sda1");
    text += mountLine(23, "8:1", "/srv", "/var/srv", "ext4", "/dev/sda1");  // bind of a folder of "/"
    text += mountLine(24, "8:33", "/", "/mnt/x", "ext4", "/dev/sdc1");
    // Of two mounts on /mnt/x only the later one is kept, which is why fsType reads xfs.
    text += mountLine(25, "8:49", "/", "/mnt/x", "xfs", "/dev/sdd1");  // mounted over the previous one
    const auto table = svl::parseMountInfo(text);
    QList<VolumeRecord> volumes = selectVolumes(
        table, [](const svl::MountEntry&) { return FakeVolumes::answer(GB, GB / 2); },
        [](const svl::MountEntry&) { return QString(); });
    EXPECT_EQ(roots(volumes), (QStringList{"/data", "/", "/mnt/x"}));
    ASSERT_EQ(volumes.size(), 3);
    EXPECT_EQ(volumes[2].fsType, QStringLiteral("xfs"));
}

TEST(SourceList, SilentNetworkMountIsShownWithoutSizesButSilentDiskIsNot) {
    std::string text;
    text += mountLine(20, "8:1", "/", "/", "ext4", "/dev/sda1");
    text += mountLine(21, "0:40", "/", "/mnt/dead", "nfs", "gone:/export");
    text += mountLine(22, "8:17", "/", "/mnt/hung", "ext4", "/dev/sdb1");
    text += mountLine(23, "0:41", "/", "/mnt/refused", "cifs", "//host/share");
    const auto table = svl::parseMountInfo(text);
    const QList<VolumeRecord> volumes = selectVolumes(
        table,
        [](const svl::MountEntry& e) {
            VolumeUsage u = FakeVolumes::answer(GB, GB);
            if (e.mountPoint == "/mnt/dead" || e.mountPoint == "/mnt/hung")
                u = VolumeUsage{VolumeUsage::State::NoAnswer, 0, 0};
            if (e.mountPoint == "/mnt/refused")
                u = VolumeUsage{};
            return u;
        },
        [](const svl::MountEntry&) { return QString(); });
    EXPECT_EQ(roots(volumes), (QStringList{"/", "/mnt/dead"}));
    ASSERT_EQ(volumes.size(), 2);
    EXPECT_EQ(volumes[1].usage.state, VolumeUsage::State::NoAnswer);
}

// The stuck calls never come back, and the watch's clock moves only when the test moves it:
// a probe that waited for one of them would never come back either.
TEST(SourceList, LiveProbeAsksEveryVolumeAtOnceAndWaitsForNone) {
    // Short limits keep the test quick; the 601 ms advance below passes both of them.
    hmtest::ShortAnswerLimits limits(std::chrono::milliseconds(300), std::chrono::milliseconds(600));
    FakeVolumes fake;
    fake.table = mountLine(20, "8:1", "/", "/", "ext4", "/dev/sda1") +
                 mountLine(21, "0:4001", "/", "/mnt/dead", "nfs", "gone:/export") +
                 mountLine(22, "0:4002", "/", "/mnt/hung", "nfs", "hung:/export") +
                 mountLine(23, "8:4003", "/", "/mnt/disk", "ext4", "/dev/sdq1");
    fake.usage["/"] = FakeVolumes::answer(10 * GB, 5 * GB);
    fake.usage["/mnt/disk"] = FakeVolumes::answer(10 * GB, 5 * GB);
    // Calls for these mount points never return. "/mnt/disk" has a usage entry but is blocked too.
    fake.blocking = {"/mnt/dead", "/mnt/hung", "/mnt/disk"};
    svl::mountwatch_detail::ManualWatch watch(svl::parseMountInfo(fake.table));

    QObject context;
    int changes = 0;
    SourceProbe probe(&context, [&] { ++changes; });
    EXPECT_FALSE(probe.settled());
    // Before any answer, every parsed mount is listed, the stuck ones included.
    EXPECT_EQ(roots(probe.volumes()), (QStringList{"/", "/mnt/dead", "/mnt/hung", "/mnt/disk"})) << "offered while asked";
    // Every stuck query is under way before any is given up: they are asked at once. The one
    // that answers has answered before the clock moves, or it would be given up too.
    const auto allAsked = [&] {
        return fake.callsFor("/mnt/dead") + fake.callsFor("/mnt/hung") + fake.callsFor("/mnt/disk") == 3 &&
               probe.answers().count("/") == 1;
    };
    // Waits until either the callback fires, which would fail the next check, or all three stuck
    // calls are under way and "/" has answered. 60000 ms only caps a hang.
    ASSERT_TRUE(QTest::qWaitFor([&] { return changes > 0 || allAsked(); }, 60000));
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(allAsked());
    EXPECT_EQ(probe.answers().count("/mnt/dead"), 0u) << "a mount still asked has no answer yet";

    // Past both limits, every stuck call is given up.
    watch.tick();
    // 601 ms is past the 600 ms limit and so past the 300 ms one as well.
    watch.advance(std::chrono::milliseconds(601));
    watch.tick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return changes > 0; }, 60000));
    // Delivers any further queued notification, so a count of exactly 1 shows there was no second
    // one.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(changes, 1) << "told once, when the last answer is in";
    EXPECT_TRUE(probe.settled());

    // Answers that are all in before the event loop runs: told once all the same.
    fake.blocking.clear();
    int quick = 0;
    SourceProbe settledAtOnce(&context, [&] { ++quick; });
    // waitBriefly reports true here because the probe settles within the 60 seconds.
    ASSERT_TRUE(settledAtOnce.waitBriefly(std::chrono::seconds(60)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return quick > 0; }, 60000));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(quick, 1);
    // A network mount that does not answer is offered without sizes, a local one is not.
    const QList<VolumeRecord> volumes = probe.volumes();
    EXPECT_EQ(roots(volumes), (QStringList{"/", "/mnt/dead", "/mnt/hung"}));
    ASSERT_EQ(volumes.size(), 3);
    EXPECT_EQ(volumes[0].usage.total, 10 * GB);
    EXPECT_EQ(volumes[1].usage.state, VolumeUsage::State::NoAnswer);
    EXPECT_EQ(probe.answers().at("/mnt/disk").state, VolumeUsage::State::NoAnswer);
}

TEST(SourceList, LabelsAndPercentTexts) {
    VolumeRecord v;
    v.rootPath = QStringLiteral("/media/a");
    // With no label and no device the parentheses stay, empty.
    EXPECT_EQ(volumeItemText(v), QStringLiteral("/media/a ()"));
    v.device = QStringLiteral("/dev/sdb1");
    EXPECT_EQ(volumeLabel(v), QStringLiteral("/dev/sdb1"));
    v.name = QStringLiteral("/dev/sdb1");
    // A name equal to the device is not repeated.
    EXPECT_EQ(volumeLabel(v), QStringLiteral("/dev/sdb1"));
    v.name = QStringLiteral("Photos");
    EXPECT_EQ(volumeLabel(v), QStringLiteral("Photos \u00B7 /dev/sdb1"));
    v.device.clear();
    EXPECT_EQ(volumeLabel(v), QStringLiteral("Photos"));

    svl::SmbMountInfo share;
    share.server = "nas";
    share.share = "media";
    EXPECT_EQ(smbItemText(share), QStringLiteral("smb://nas/media"));

    // One decimal place: 453 / 1000 gives 45.3%.
    EXPECT_EQ(percentText(453, 1000), QStringLiteral("(45.3%)"));
    // A zero total yields 0.0% rather than dividing by zero.
    EXPECT_EQ(percentText(1, 0), QStringLiteral("(0.0%)"));
    // Values over 100% are not clamped.
    EXPECT_EQ(percentText(150, 100), QStringLiteral("(150.0%)"));
    // Both at the largest uint64_t give 100.0%, so the computation does not overflow at the top of
    // the range.
    EXPECT_EQ(percentText(~0ull, ~0ull), QStringLiteral("(100.0%)"));
}

TEST(SourceList, DeviceLabelsComeFromTheLinksThatLeadToTheDevice) {
    hmtest::TempDir dir("hm-labels");
    const QString folder = QString::fromStdString(dir / "by-label");
    QDir().mkpath(folder);
    // /dev/null stands in for a block device: the links only have to resolve to it.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), folder + QStringLiteral("/My\\x20Disk\\xc3\\xa9")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), folder + QStringLiteral("/Other")));
    // Escapes in the link name are decoded; the expected text shows "\x20" as a space and
    // "\xc3\xa9" as é read as UTF-8.
    EXPECT_EQ(labelOfDevice("/dev/null", folder), QStringLiteral("My Disk\u00e9"));
    // /dev/full has no link in the folder, and a network source is no device, so both give an
    // empty label.
    EXPECT_EQ(labelOfDevice("/dev/full", folder), QString());
    EXPECT_EQ(labelOfDevice("server:/export", folder), QString());
}

TEST(SourceList, RealStatfsOfTheRootAnswers) {
    const VolumeUsage root = statVolume("/");
    EXPECT_EQ(root.state, VolumeUsage::State::Answered);
    EXPECT_GT(root.total, 0u);
    EXPECT_LE(root.available, root.total);
    // A path that does not exist yields Failed, not NoAnswer.
    EXPECT_EQ(statVolume("/no/such/folder/hm").state, VolumeUsage::State::Failed);
}

// What the window asks of a path, also with descriptor 0 free (the next one opened): every
// descriptor opened for it is closed again.
TEST(SourceList, PathFactsAndSizesOfRealPathsLeaveNoDescriptorOpen) {
    hmtest::TempDir temp("hm-facts");
    // The temporary path is made canonical so it can match the canonical path that
    // pathFactsWithinLimit reports.
    const std::string folder = std::filesystem::canonical(temp.path()).string();
    const std::string file = folder + "/f", missing = folder + "/none";
    hmtest::writeFile(file, "x");
    struct stat st {};
    // The folder's st_dev is the reference for both the device in PathFacts and the MountKey.
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    const std::vector<svl::MountEntry> table = svl::readMountInfo();
    // Each query runs twice: once normally and once with descriptor 0 closed, so that a descriptor
    // the code opens can land on 0.
    for (const bool standardInputClosed : {false, true}) {
        SCOPED_TRACE(standardInputClosed ? "standard input closed" : "standard input open");
        const long before = hmtest::openDescriptors();
        // The guard exists only in the second pass; emplace closes standard input for its
        // lifetime.
        std::optional<hmtest::StandardInputClosed> closed;
        if (standardInputClosed)
            closed.emplace();
        const std::optional<PathFacts> ofFile = pathFactsWithinLimit(QString::fromStdString(file));
        const std::optional<PathFacts> ofFolder = pathFactsWithinLimit(QString::fromStdString(folder));
        const std::optional<PathFacts> ofMissing = pathFactsWithinLimit(QString::fromStdString(missing));
        const VolumeUsage usage = queryUsageOf(table, folder);
        const auto mount = svl::runWatched([&] { return watchedMountOfPath(folder); });
        // With standard input closed, descriptor 0 must still be free after all the queries.
        EXPECT_TRUE(!standardInputClosed || hmtest::StandardInputClosed::stillFree());
        // The guard is dropped before counting, so the after count is taken in the same state as
        // the before count.
        closed.reset();
        EXPECT_EQ(hmtest::openDescriptors(), before);

        ASSERT_TRUE(ofFile && ofFolder);
        EXPECT_TRUE(ofFile->isFile && !ofFile->isFolder);
        EXPECT_TRUE(ofFolder->isFolder && !ofFolder->isFile);
        EXPECT_EQ(ofFile->canonical, QString::fromStdString(file));
        EXPECT_EQ(ofFolder->device, uint64_t(st.st_dev));
        // A missing path yields a value with an empty canonical path, not nullopt.
        ASSERT_TRUE(ofMissing.has_value()) << "a missing path answers: it is not there";
        EXPECT_TRUE(ofMissing->canonical.isEmpty() && !ofMissing->isFile && !ofMissing->isFolder);
        EXPECT_EQ(usage.state, VolumeUsage::State::Answered);
        // runWatched adds an outer optional around the inner one from watchedMountOfPath; both
        // must hold a value before the key is compared.
        ASSERT_TRUE(mount && *mount);
        EXPECT_EQ(**mount, svl::MountKey(st.st_dev));
    }
}
