// The window-mode start: reading the options, and the built program under Xvfb (window
// size per screen, the picture saved by --grab, the title).
#include "tests/app/ShellTestEnv.h"

#include <QApplication>
#include <QImage>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "app/AppSettings.h"
#include "app/ColorScheme.h"
#include "app/PathText.h"
#include "app/SortArrowStyle.h"
#include "program/WindowStartup.h"
#include "core/scan/MountWatchDetail.h"
#include "tests/support/FuseServer.h"
#include "tests/support/XServer.h"
#include "ui/header/HeaderPanel.h"
#include "ui/header/VolumeCombo.h"
#include "ui/mainwindow/MainWindow.h"

#include <QTest>
#include <QTimer>

using hmtest::shQuote;

namespace {

// The percent bars of a picture on a light base whose outline stands whole: a text drawn
// across a frame breaks its side, and that bar is not counted.
int wholeBars(const QImage& p) {
    const auto grey = [&](int x, int y) { return (p.pixel(x, y) | 0xFF000000) == qRgb(224, 224, 224); };
    int bars = 0;
    for (int y = 1; y < p.height(); ++y) {
        for (int x = 1; x < p.width(); ++x) {
            if (!grey(x, y) || grey(x - 1, y) || grey(x, y - 1))
                continue;  // not the top left corner of a frame
            int right = x, bottom = y;
            while (right + 1 < p.width() && grey(right + 1, y))
                ++right;
            while (bottom + 1 < p.height() && grey(x, bottom + 1) && grey(right, bottom + 1))
                ++bottom;
            bars += right - x > 20 && bottom - y > 10 && grey((x + right) / 2, bottom);
        }
    }
    return bars;
}

}  // namespace

TEST(WindowStartOptions, ColourSchemeFromTheCommandLineOrTheSettingsComesWithTheArrowStyle) {
    AppSettings::instance()->settings()->setValue("appearance", 2);
    EXPECT_EQ(startupColorScheme({"hollowmere", "--dark", "--light"}), 1);
    EXPECT_EQ(startupColorScheme({"hollowmere", "--dark"}), 2);
    EXPECT_EQ(startupColorScheme({"hollowmere", "/folder"}), 2);
    AppSettings::instance()->settings()->setValue("appearance", 7);
    EXPECT_EQ(startupColorScheme({"hollowmere"}), 0);
    for (const int scheme : {2, 0}) {
        applyColorScheme(scheme);
        EXPECT_NE(qobject_cast<SortArrowStyle*>(QApplication::style()), nullptr) << scheme;
    }
}

TEST(WindowStartOptions, ReadsTheWindowOptions) {
    WindowStartOptions o = parseWindowOptions({"--grab", "/some/folder"});
    EXPECT_TRUE(o.grab);
    EXPECT_EQ(o.grabImagePath, "/some/folder");
    EXPECT_TRUE(o.path.isEmpty());

    o = parseWindowOptions({"/a", "--grab"});
    EXPECT_TRUE(o.grab);
    EXPECT_TRUE(o.grabImagePath.isEmpty());
    EXPECT_EQ(o.path, "/a");

    o = parseWindowOptions({"/first", "--multi", "a::b:", "/second", "--unknown", "--dump-mft"});
    EXPECT_EQ(o.roots, (QStringList{"a", "b"}));
    EXPECT_EQ(o.path, "/second");
    EXPECT_TRUE(o.dumpMft);

    // Bytes that are not UTF-8 survive from the command line to the scan request.
    char program[] = "hollowmere", multi[] = "--multi", roots[] = "/a\xff:/b", path[] = "/some/bad\xffname";
    char* argv[] = {program, multi, roots, path};
    o = parseWindowOptions(windowArguments(4, argv).mid(1));
    EXPECT_EQ(pathBytes(o.path), "/some/bad\xffname");
    ASSERT_EQ(o.roots.size(), 2);
    EXPECT_EQ(pathBytes(o.roots[0]), "/a\xff");

    o = parseWindowOptions({"--include", "*.iso", "--exclude", "tmp", "--filter", "needle", "--tab", "fileview",
                            "--elevation-token", "tok", "--dark", "--light"});
    EXPECT_EQ(o.includeText, "*.iso");
    EXPECT_EQ(o.excludeText, "tmp");
    EXPECT_EQ(o.searchText, "needle");
    EXPECT_EQ(o.tab, "fileview");
    EXPECT_EQ(o.elevationToken, "tok");
    EXPECT_TRUE(o.path.isEmpty());

    struct SizeCase {
        const char* value;
        std::optional<QSize> size;
    };
    for (const SizeCase& c : {SizeCase{"800x600", QSize(800, 600)}, SizeCase{"800x", QSize(800, 0)},
                              SizeCase{"800x600x1", std::nullopt}, SizeCase{"axb", QSize(0, 0)},
                              SizeCase{"800", std::nullopt}}) {
        EXPECT_EQ(parseWindowOptions({"--size", c.value}).size, c.size) << c.value;
    }
    // An option given last without its value is ignored.
    o = parseWindowOptions({"/p", "--size"});
    EXPECT_FALSE(o.size);
    EXPECT_EQ(o.path, "/p");

    EXPECT_EQ(dialogCaptureIndex({"prog", "--grab-dialog", "tweaks", "out.png"}), 1);
    EXPECT_EQ(dialogCaptureIndex({"prog", "--grab-dialog", "tweaks"}), -1);
}

// A start folder is scanned without waiting for a listed volume that does not answer: the
// watch's clock stands still, so that volume is never given up.
TEST(WindowStart, AStartFolderWaitsForNoOtherVolume) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    hmtest::TempDir dir("hm-start");
    ASSERT_EQ(::mkdir((dir / "data").c_str(), 0755), 0);
    hmtest::writeFile(dir / "data/f.bin", std::string(5000, 'x'));
    hmtest::FuseServer stuck({{"a", hmtest::FuseEntry::Kind::Folder}});
    stuck.setSubtype("sshfs");  // offered as a volume
    stuck.addRule({hmtest::FuseOp::Any, "*", hmtest::FuseAction::Withhold});
    ASSERT_TRUE(stuck.mount(dir / "stuck")) << stuck.error();
    svl::mountwatch_detail::ManualWatch watch(svl::readMountInfo());
    AppSettings::instance()->setSaveEnabled(false);
    MainWindow window;
    window.show();
    ASSERT_GE(window.header()->sourceCombo()->findData(QString::fromStdString(dir / "stuck")), 0);
    // Only stops a hung test: every call held on the volume fails at once.
    bool aborted = false;
    QTimer::singleShot(60000, &window, [&] { aborted = true, stuck.abort(); });
    window.scanPath(QString::fromStdString(dir / "data"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return aborted || !window.isJobRunning(); }, 70000));
    EXPECT_FALSE(aborted) << "the start waited for the volume";
    EXPECT_EQ(window.windowTitle(), QString::fromStdString("Hollowmere — <Folder> " + (dir / "data")));
}

namespace {

class WindowUnderXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        m_binary = hmtest::builtProgram();
        if (m_binary.empty())
            GTEST_SKIP() << "the hollowmere program is not built (HM_BINARY_DIR/hollowmere)";
        if (!hmtest::haveTool("Xvfb") || !hmtest::haveTool("xdotool"))
            GTEST_SKIP() << "Xvfb and xdotool are needed (scripts/setup.sh installs them)";
        m_root = m_dir.path();
        for (const char* sub : {"home", "config", "runtime", "data", "data/sub"})
            ASSERT_EQ(hmtest::sh("mkdir -p " + shQuote(m_root + "/" + sub)), 0);
        hmtest::sh("chmod 700 " + shQuote(m_root + "/runtime"));
        hmtest::writeFile(m_root + "/data/big.bin", std::string(300000, 'x'));
        hmtest::writeFile(m_root + "/data/sub/small.txt", std::string(40000, 'y'));
    }

    // Runs the program on a screen of the given size inside `script`, where hm is a
    // function running the program with a clean environment plus the assignments in `env`;
    // the script's exit status, -1 when the guard stopped it. Each run has a display server
    // of its own, taking clients until the run ends.
    int runOnScreen(const std::string& screen, const std::string& script, const std::string& env = "") {
        const std::string hm = "env -i PATH=/usr/bin:/bin TZ=UTC LANG=C.UTF-8 DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY HOME=" +
                               shQuote(m_root + "/home") + " XDG_CONFIG_HOME=" + shQuote(m_root + "/config") +
                               " XDG_RUNTIME_DIR=" + shQuote(m_root + "/runtime") + " ZRT_NO_UPDATE_CHECK=1 " +
                               // The window asks every mount for its sizes: one another test holds keeps a
                               // thread that the leak check at exit could never stop.
                               hmtest::sanitizerOptions(false) + env + " " +
                               shQuote(m_binary);
        const std::string status = m_root + "/status.txt";
        const std::string inner = "hm() { " + hm + " \"$@\"; }; " + script + "; echo $? > " + shQuote(status);
        std::remove(status.c_str());
        hmtest::XServer server(screen);
        if (!server.ok()) {
            ADD_FAILURE() << server.error();
            return -1;
        }
        // The guard only stops a hung run.
        hmtest::sh("cd " + shQuote(m_root) + " && DISPLAY=" + server.display() + " XAUTHORITY= timeout 600 sh -c " +
                   shQuote(inner));
        std::ifstream in(status);
        int code = -1;
        in >> code;
        return code;
    }

    // The first window title naming a folder while `args` run (the program started from the
    // test's folder), or empty when none shows before the program ends or the guard stops it.
    std::string firstFolderTitle(const std::string& args) {
        const std::string title = m_root + "/title.txt";
        std::remove(title.c_str());
        const std::string script =
            "hm " + args + " & pid=$!; while kill -0 $pid 2>/dev/null; do for w in $(xdotool search --name Hollowmere"
            " 2>/dev/null); do t=$(xdotool getwindowname $w); case \"$t\" in *Folder*) printf %s \"$t\" > title.txt;;"
            " esac; done; [ -s title.txt ] && break; sleep 0.05; done; pkill -P $pid; kill $pid; wait $pid; true";
        if (runOnScreen("1600x1000", script) != 0)
            return std::string();
        std::ifstream in(title);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    hmtest::TempDir m_dir{"hm-xvfb"};
    std::string m_root;
    std::string m_binary;
};

TEST_F(WindowUnderXvfb, WindowSizeFollowsTheScreen) {
    struct Case {
        const char* screen;
        QSize window;
    };
    for (const Case& c : {Case{"1024x768", QSize(984, 678)}, Case{"3840x2160", QSize(1436, 730)},
                          Case{"700x500", QSize(800, 500)}}) {
        const std::string shot = m_root + "/shot-" + c.screen + ".png";
        ASSERT_EQ(runOnScreen(c.screen, "hm --grab " + shQuote(shot)), 0) << c.screen;
        const QImage picture(QString::fromStdString(shot));
        // Exactly the rule's size: no panel asks for more width than the narrowest rule.
        EXPECT_EQ(picture.size(), c.window) << c.screen;
    }
}

TEST_F(WindowUnderXvfb, GrabAfterAScanAndTheTitle) {
    const std::string shot = m_root + "/scan.png";
    const std::string data = m_root + "/data";
    ASSERT_EQ(runOnScreen("1600x1000", "hm --grab " + shQuote(shot) + " --size 1280x800 " + shQuote(data)), 0);
    const QImage picture(QString::fromStdString(shot));
    EXPECT_EQ(picture.size(), QSize(1280, 800));
    // The title, read from a window left open until then; a relative folder is named absolutely.
    EXPECT_EQ(firstFolderTitle(shQuote(data)), "Hollowmere — <Folder> " + data);
    EXPECT_EQ(firstFolderTitle("data"), "Hollowmere — <Folder> " + data);
    // The treemap fills the lower part with more than the background.
    std::set<QRgb> colours;
    for (int x = 0; x < picture.width(); x += 7)
        colours.insert(picture.pixel(x, picture.height() - 60));
    EXPECT_GT(colours.size(), 3u);

    // A start folder whose name is not UTF-8 is scanned as given, not reported unreadable.
    const std::string bad = m_root + "/bad\xff" "name";
    ASSERT_EQ(hmtest::sh("cp -r " + shQuote(data) + " " + shQuote(bad)), 0);
    const std::string badShot = m_root + "/bad.png";
    ASSERT_EQ(runOnScreen("1600x1000", "hm --grab " + shQuote(badShot) + " --size 1280x800 " + shQuote(bad)), 0);
    const QImage badPicture(QString::fromStdString(badShot));
    ASSERT_EQ(badPicture.size(), QSize(1280, 800));
    colours.clear();
    for (int x = 0; x < badPicture.width(); x += 7)
        colours.insert(badPicture.pixel(x, badPicture.height() - 60));
    EXPECT_GT(colours.size(), 3u);
}

TEST_F(WindowUnderXvfb, AStartPathOnADeadMountStillShowsTheWindow) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    const std::string point = m_root + "/dead";
    ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
    hmtest::DeadFuseMount dead(point);
    HM_ASSERT_SET_UP(dead);
    EXPECT_EQ(firstFolderTitle(shQuote(point)), "Hollowmere — <Folder> " + point);
    EXPECT_EQ(firstFolderTitle(shQuote(point + "/dump.MFT")), "Hollowmere — <Folder> " + point + "/dump.MFT");
}

TEST_F(WindowUnderXvfb, TranslatedWindowsAreGrabbedAndArabicStartsOnTheRight) {
    const std::string data = m_root + "/data";
    for (const std::string tag : {"de", "ja", "ar"}) {
        const std::string shot = m_root + "/lang-" + tag + ".png";
        ASSERT_EQ(runOnScreen("1600x1000", "hm --grab " + shQuote(shot) + " --size 1280x800 " + shQuote(data),
                              "ZRT_LANG=" + tag),
                  0)
            << tag;
        const QImage picture(QString::fromStdString(shot));
        ASSERT_EQ(picture.size(), QSize(1280, 800)) << tag;
        // The accent blue of the scan button and its progress bar sits where reading starts.
        long long sum = 0, count = 0;
        for (int y = 0; y < 110; ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const QRgb p = picture.pixel(x, y);
                if (qRed(p) < 12 && std::abs(qGreen(p) - 0x6f) < 12 && qBlue(p) > 0xf3) {
                    sum += x;
                    ++count;
                }
            }
        ASSERT_GT(count, 200) << tag;
        EXPECT_EQ(sum / count > picture.width() / 2, tag == "ar") << tag;
        // Each percent text inside its bar's frame: the tree's three rows on two levels and
        // the two file types.
        EXPECT_EQ(wholeBars(picture), 5) << tag;
    }
}

TEST_F(WindowUnderXvfb, DialogCaptureSavesOnePictureOrRefusesAnUnknownName) {
    for (const std::string name : {"tweaks", "chooser"}) {
        const std::string shot = m_root + "/" + name + ".png";
        EXPECT_EQ(runOnScreen("1024x768", "hm --grab-dialog " + name + " " + shQuote(shot)), 0) << name;
        EXPECT_GT(QImage(QString::fromStdString(shot)).width(), 200) << name;
    }
    EXPECT_EQ(runOnScreen("1024x768", "hm --grab-dialog nosuchdialog " + shQuote(m_root + "/x.png")), 2);
    EXPECT_NE(access((m_root + "/x.png").c_str(), F_OK), 0);
    EXPECT_EQ(runOnScreen("1024x768", "hm --grab-dialog denied /nonexistent-folder/denied.png"), 1);
}

}  // namespace
