// The mount watch against real mounts: a FUSE mount whose server never answers is given up
// after its limit, costs only itself (also when reached through a link), and a later call to
// it is refused at once while the earlier one is still held; one request held while the mount
// answers others is not the mount's silence; a call that comes back after it was given up
// leaves nothing open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/scan/MountWatch.h"
#include "core/scan/RootProbe.h"
#include "core/scan/ScanDriver.h"
#include "tests/support/FuseServer.h"
#include "tests/core/scan/ScanTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// 0 opened, -2 the mount did not answer (the call was given up or refused), -1 another failure.
int openOutcome(const std::string& path) {
    const int fd = svl::openWatched(path);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0 ? 0 : errno == svl::kNoAnswerErrno ? -2 : -1;
}

int openInTask(const std::string& path, Clock::duration* took) {
    const auto start = Clock::now();
    auto result = svl::runWatched([path] { return openOutcome(path); });
    *took = Clock::now() - start;
    return result.value_or(-2);
}

// Looks at `name` in an open folder as the walk does, in a watched call; -2 when not answered.
int statByName(int folder, const char* name) {
    struct stat st;
    return svl::watchedCall(svl::mountOfDescriptor(folder), [&] { return ::fstatat(folder, name, &st, 0); }).value_or(-2);
}

TEST(MountWatch, AMountThatNeverAnswersCostsItsLimitOnceAndOnlyItself) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    hmtest::TempDir dir;
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(dir / "dead") + " " + hmtest::shQuote(dir / "here/sub")), 0);
    hmtest::DeadFuseMount dead(dir / "dead");
    if (!dead.ok())
        GTEST_SKIP() << dead.error();
    dead.abortAfter(std::chrono::seconds(60));
    ASSERT_EQ(symlink((dir / "dead/x").c_str(), (dir / "here/link").c_str()), 0);
    hmtest::ShortAnswerLimits limits(std::chrono::milliseconds(700));

    Clock::duration took{};
    EXPECT_EQ(openInTask(dir / "here/link", &took), -2) << "through the link, the dead mount does not answer";
    EXPECT_GE(took, std::chrono::milliseconds(600));
    EXPECT_LT(took, std::chrono::seconds(4));
    // The folder the link lies in was not charged: it answers at once.
    EXPECT_EQ(openInTask(dir / "here/sub", &took), 0);
    EXPECT_LT(took, std::chrono::milliseconds(300));
    // The dead mount itself: one probe finds it still silent; after it, refused at once.
    EXPECT_EQ(openInTask(dir / "dead/y", &took), -2);
    EXPECT_GE(took, std::chrono::milliseconds(600));
    EXPECT_EQ(openInTask(dir / "dead/z", &took), -2);
    EXPECT_LT(took, std::chrono::milliseconds(300));
    // A missing name is an answer, not silence, and is told as missing wherever it stands.
    EXPECT_EQ(openInTask(dir / "here/missing", &took), -1);
    for (const char* missing : {"here/missing", "here/missing/below"}) {
        errno = 0;
        EXPECT_EQ(svl::openWatched(dir / missing), -1);
        EXPECT_EQ(errno, ENOENT) << missing;
    }
    EXPECT_EQ(openInTask(dir / "here/link/../sub", &took), -2) << "the link's target is looked up before ..";
    // As the kernel: a chain of 40 links is followed, one more is a loop.
    for (int i = 1; i <= 41; ++i)
        ASSERT_EQ(::symlink(i == 1 ? "sub" : ("l" + std::to_string(i - 1)).c_str(), (dir / ("here/l" + std::to_string(i))).c_str()), 0);
    EXPECT_EQ(openInTask(dir / "here/l40", &took), 0);
    EXPECT_EQ(openInTask(dir / "here/l41", &took), -1);
    // Left unfollowed, only the last name's link stays a link: one on the way is followed.
    hmtest::writeFile(dir / "here/sub/f", "x");
    // "link/" names where the link leads, as for the kernel.
    const int inside = svl::openWatched(dir / "here/l1/f", false), last = svl::openWatched(dir / "here/l1", false),
              slashed = svl::openWatched(dir / "here/l1/", false);
    struct stat insideSt {}, lastSt {}, slashedSt {};
    EXPECT_TRUE(::fstatat(inside, "", &insideSt, AT_EMPTY_PATH) == 0 && S_ISREG(insideSt.st_mode));
    EXPECT_TRUE(::fstatat(last, "", &lastSt, AT_EMPTY_PATH) == 0 && S_ISLNK(lastSt.st_mode));
    EXPECT_TRUE(::fstatat(slashed, "", &slashedSt, AT_EMPTY_PATH) == 0 && S_ISDIR(slashedSt.st_mode));
    ::close(inside);
    ::close(last);
    ::close(slashed);
    EXPECT_EQ(::open((dir / "here/l41").c_str(), O_PATH | O_CLOEXEC), -1);
}

TEST(MountWatch, ARefusedCallIsNotMadeAndATaskCanBeLeft) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    hmtest::TempDir dir;
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(dir / "dead")), 0);
    hmtest::DeadFuseMount dead(dir / "dead");
    if (!dead.ok())
        GTEST_SKIP() << dead.error();
    dead.abortAfter(std::chrono::seconds(60));
    hmtest::ShortAnswerLimits limits(std::chrono::milliseconds(500));
    const int top = ::open((dir / "dead").c_str(), O_PATH | O_CLOEXEC);  // crosses without asking
    const svl::MountKey key = svl::mountOfDescriptor(top);
    // Device numbers are used again: calls to a mount that stood on this one's number before
    // (an earlier test's) may still be coming back. Their answers are counted first.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // Held as its thread's very first call: that makes the mount dead, not a probe given up.
    svl::WatchedTask<int> held([top] { return statByName(top, "a"); });
    EXPECT_EQ(held.outcome(), svl::WatchedTask<int>::Outcome::Running);
    EXPECT_FALSE(held.wait(Clock::now() + std::chrono::seconds(5)));
    EXPECT_EQ(held.outcome(), svl::WatchedTask<int>::Outcome::NoAnswer);
    svl::WatchedTask<int> probe([&] { return svl::openWatched(dir / "dead/b"); });
    EXPECT_FALSE(probe.wait(Clock::now() + std::chrono::seconds(5)));
    EXPECT_EQ(probe.outcome(), svl::WatchedTask<int>::Outcome::NoAnswer) << "a probe that finds it still silent";
    bool made = false;
    EXPECT_FALSE(svl::watchedCall(key, [&] { return made = true; }));
    EXPECT_FALSE(made);
    EXPECT_EQ(errno, svl::kNoAnswerErrno);
    // A waiter that leaves is released at once, whatever the work does.
    svl::WatchedTask<int> left([] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return 1;
    });
    left.cancel();
    EXPECT_EQ(left.outcome(), svl::WatchedTask<int>::Outcome::Cancelled);
    ::close(top);
}

// One request held back while the mount answers others is that request's silence, not the
// mount's: asked for again it is held again, and the rest of the mount still answers.
TEST(MountWatch, ARequestHeldAmongAnsweredOnesCostsOnlyItself) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    hmtest::ShortAnswerLimits limits(std::chrono::milliseconds(400));
    hmtest::TempDir dir;
    hmtest::FuseServer server({{"a/f1", hmtest::FuseEntry::Kind::File, 1}, {"a/f2", hmtest::FuseEntry::Kind::File, 1}});
    ASSERT_TRUE(server.mount(dir / "m")) << server.error();
    server.addRule({hmtest::FuseOp::Lookup, "a/f2", hmtest::FuseAction::Withhold});
    svl::WatchedTask<int> held([m = dir / "m"] { return svl::openWatched(m + "/a/f2"); });
    ASSERT_TRUE(hmtest::waitFor([&] { return server.withheldCount() > 0; }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the watch has seen it held
    Clock::duration took{};
    EXPECT_EQ(openInTask(dir / "m/a/f1", &took), 0);
    EXPECT_FALSE(held.wait(Clock::now() + std::chrono::seconds(5)));
    EXPECT_EQ(held.outcome(), svl::WatchedTask<int>::Outcome::NoAnswer);
    // Asked again as the walk asks, by name in its open folder, it is held again.
    const int folder = ::open((dir / "m/a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    svl::WatchedTask<int> again([folder] { return statByName(folder, "f2"); });
    EXPECT_FALSE(again.wait(Clock::now() + std::chrono::seconds(5)));
    EXPECT_EQ(openInTask(dir / "m/a/f1", &took), 0) << "the rest of the mount is not refused";
    ::close(folder);
}

// A mount that stops answering, answers its probe and stops again is probed again: the first
// probe leaves nothing behind that later calls would wait on or be refused by.
TEST(MountWatch, AMountThatStopsAgainIsProbedAgain) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    hmtest::ShortAnswerLimits limits(std::chrono::milliseconds(400));
    hmtest::TempDir dir;
    hmtest::FuseServer server({{"a", hmtest::FuseEntry::Kind::File, 1}, {"b", hmtest::FuseEntry::Kind::File, 1}});
    ASSERT_TRUE(server.mount(dir / "m")) << server.error();
    server.addRule({hmtest::FuseOp::Lookup, "a", hmtest::FuseAction::Withhold});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        svl::WatchedTask<int> held([m = dir / "m"] { return svl::openWatched(m + "/a"); });
        EXPECT_FALSE(held.wait(Clock::now() + std::chrono::seconds(5)));
        EXPECT_EQ(held.outcome(), svl::WatchedTask<int>::Outcome::NoAnswer);
        svl::WatchedTask<int> probe([m = dir / "m"] { return openOutcome(m + "/b"); });
        EXPECT_EQ(probe.wait(Clock::now() + std::chrono::seconds(5)), 0);
    }
}

// A link whose target the server holds back does not answer, also once the target comes late.
TEST(MountWatch, ALinkReadThatIsGivenUpDoesNotAnswer) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    hmtest::ShortAnswerLimits limits(std::chrono::milliseconds(300));
    hmtest::TempDir dir;
    hmtest::FuseServer server({{"x", hmtest::FuseEntry::Kind::File, 1}, {"l", hmtest::FuseEntry::Kind::Link, 0, "x"}});
    ASSERT_TRUE(server.mount(dir / "m")) << server.error();
    server.addRule({hmtest::FuseOp::Readlink, "l", hmtest::FuseAction::Withhold});
    std::promise<int> outcome;
    std::thread open([&, m = dir / "m"] { outcome.set_value(openOutcome(m + "/l")); });
    ASSERT_TRUE(hmtest::waitFor([&] { return server.withheldCount() > 0; }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // given up
    server.releaseWithheld();
    EXPECT_EQ(outcome.get_future().get(), -2);
    open.join();
}

// Giving up the calls bound to one task (a cancelled worker's) leaves every other call alone.
TEST(MountWatch, GivingUpOneTasksCallsLeavesTheOthers) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    hmtest::ShortAnswerLimits limits(std::chrono::seconds(60));
    hmtest::TempDir dir;
    hmtest::FuseServer server({{"a", hmtest::FuseEntry::Kind::File, 1}, {"b", hmtest::FuseEntry::Kind::File, 1}});
    ASSERT_TRUE(server.mount(dir / "m")) << server.error();
    server.addRule({hmtest::FuseOp::Lookup, "*", hmtest::FuseAction::Withhold});
    std::promise<const svl::GiveUpSink*> sinkOfA;
    svl::WatchedTask<int> a([&, m = dir / "m"] {
        sinkOfA.set_value(svl::threadSink().get());
        return openOutcome(m + "/a");
    });
    svl::WatchedTask<int> b([m = dir / "m"] { return openOutcome(m + "/b"); });
    ASSERT_TRUE(hmtest::waitFor([&] { return server.withheldCount() == 2; }, std::chrono::seconds(5)));
    svl::giveUpCallsBoundTo(sinkOfA.get_future().get());
    server.releaseWithheld();
    EXPECT_EQ(a.wait(Clock::now() + std::chrono::seconds(5)).value_or(-2), -2);
    EXPECT_EQ(b.wait(Clock::now() + std::chrono::seconds(5)), 0);
}

// An open given up while the server held it returns a descriptor once the server answers:
// nobody waits for it any more, so it is closed, at each place a folder is opened.
TEST(MountWatch, AnOpenThatComesBackAfterItWasGivenUpLeavesNothingOpen) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    struct Row {
        const char* what;
        hmtest::FuseOp held;
        std::function<void(const std::string& mount)> act;
    };
    const Row rows[] = {
        {"a lookup of the path", hmtest::FuseOp::Lookup, [](const std::string& m) { (void)svl::openWatched(m + "/a"); }},
        {"the root's listing", hmtest::FuseOp::Opendir, [](const std::string& m) { (void)svl::examineRoot(m + "/a"); }},
        {"a subfolder's listing in a walk", hmtest::FuseOp::Opendir,
         [](const std::string& m) { (void)svl::scanSingle(m, {}, nullptr); }},
    };
    hmtest::ShortAnswerLimits limits(std::chrono::milliseconds(300));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        hmtest::TempDir dir;
        hmtest::FuseServer server({{"a/f", hmtest::FuseEntry::Kind::File, 1}});
        ASSERT_TRUE(server.mount(dir / "m")) << server.error();
        const auto before = hmtest::openDescriptors();
        server.addRule({row.held, "a", hmtest::FuseAction::Withhold});
        svl::WatchedTask<int> task([act = row.act, m = dir / "m"] {
            act(m);
            return 0;
        });
        ASSERT_TRUE(hmtest::waitFor([&] { return server.withheldCount() > 0; }, std::chrono::seconds(5)));
        (void)task.wait(Clock::now() + std::chrono::seconds(5));
        ASSERT_NE(task.outcome(), svl::WatchedTask<int>::Outcome::Running);
        server.releaseWithheld();
        EXPECT_TRUE(hmtest::waitFor([&] { return hmtest::openDescriptors() <= before; }, std::chrono::seconds(3)))
            << hmtest::openDescriptors() - before << " more open than before";
    }
}

}  // namespace
