// The mount watch. Its own logic (the limits, give-up, probe, cool-down and revival) on a manual
// clock and a made-up mount table, one tick at a time; against real FUSE mounts, what only they
// show: a lookup through a link is charged to the mount it asks, a request held while the mount
// answers others is asked again, and a result that comes back after its call was given up
// leaves nothing open and is not taken for an answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "core/scan/MountWatchDetail.h"
#include "core/scan/MountWatch.h"
#include "core/scan/RootProbe.h"
#include "core/scan/ScanDriver.h"
#include "tests/support/FuseServer.h"
#include "tests/core/scan/ScanTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using svl::mountwatch_detail::ManualWatch;
using svl::mountwatch_detail::mountGivenUp;
using Outcome = svl::WatchedTask<int>::Outcome;

// Made-up mounts, each on a device number of its own.
std::vector<svl::MountEntry> madeUpMounts(int nfsMountId = 30) {
    return svl::parseMountInfo("1 0 900:9 / / rw - ext4 /dev/sda1 rw\n" +
                               std::to_string(nfsMountId) + " 1 900:1 / /net rw - nfs4 server:/export rw\n"
                               "31 1 900:2 / /media/win rw - fuseblk /dev/sdb1 rw\n"
                               "32 1 900:3 / /box rw - fuse.sshfs user@box:/ rw\n");
}
const svl::MountKey kNfs = makedev(900, 1), kNtfs = makedev(900, 2), kSshfs = makedev(900, 3),
                    kLocal = makedev(900, 9), kUnlisted = makedev(900, 7);

// A call to a mount, made on a watched task of its own, that waits until released. Its thread
// is released and awaited at the end, so nothing of it is left for the next test.
class HeldCall {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool made = false, released = false;
        int result = 0;
        const svl::GiveUpSink* sink = nullptr;  // written before `made`
        void set(bool& flag) { set([&] { flag = true; }); }
        void set(const std::function<void()>& change) {
            std::lock_guard lock(mutex);
            change();
            changed.notify_all();
        }
        void await(const std::function<bool()>& done) {
            std::unique_lock lock(mutex);
            changed.wait(lock, done);
        }
    };

public:
    explicit HeldCall(svl::MountKey mount) : m_gate(std::make_shared<Gate>()) {
        m_task.start([gate = m_gate, mount] {
            gate->sink = svl::threadSink().get();
            const int result = svl::watchedCall(mount, [&] {
                                   gate->set(gate->made);
                                   gate->await([&] { return gate->released; });
                                   return 1;
                               }).value_or(-2);
            gate->set([&] { gate->result = result; });
            return result;
        });
    }
    ~HeldCall() {
        release();
        (void)result();
    }
    void awaitMade() { m_gate->await([this] { return m_gate->made; }); }
    void release() { m_gate->set(m_gate->released); }
    // What the call came back with once it did: 1, or -2 when refused or given up.
    int result() {
        m_gate->await([this] { return m_gate->result != 0; });
        return m_gate->result;
    }
    bool made() const { return m_gate->made; }                      // once made or come back
    const svl::GiveUpSink* sink() const { return m_gate->sink; }  // once made
    Outcome outcome() const { return m_task.outcome(); }
    void awaitOutcome() { (void)m_task.wait(); }
    void cancel() { m_task.cancel(); }

private:
    std::shared_ptr<Gate> m_gate;
    svl::WatchedTask<int> m_task;
};

// A call to `mount` held until the watch gives it up: begun a tick after anything before it,
// then `limit` without an answer.
std::unique_ptr<HeldCall> givenUp(ManualWatch& watch, svl::MountKey mount, std::chrono::nanoseconds limit) {
    watch.tick();
    watch.advance(100ms);
    auto call = std::make_unique<HeldCall>(mount);
    call->awaitMade();
    watch.tick();
    watch.advance(limit);
    watch.tick();
    EXPECT_EQ(call->outcome(), Outcome::NoAnswer);
    return call;
}

bool answered(svl::MountKey mount) {
    bool made = false;
    const bool ok = svl::watchedCall(mount, [&] { return made = true; }).has_value();
    return ok && made;
}

TEST(MountWatchClock, AMountSilentForItsLimitIsGivenUpAndOnlyItUntilItAnswers) {
    hmtest::ShortAnswerLimits limits(5s, 15s);
    struct Row {
        const char* what;
        svl::MountKey mount;
        std::chrono::milliseconds limit;
    };
    for (const Row& row : {Row{"nfs", kNfs, 5s}, Row{"sshfs", kSshfs, 5s}, Row{"ntfs-3g on a disk", kNtfs, 15s},
                           Row{"ext4", kLocal, 15s}, Row{"a mount the table does not show", kUnlisted, 15s}}) {
        SCOPED_TRACE(row.what);
        ManualWatch watch(madeUpMounts());
        HeldCall call(row.mount);
        call.awaitMade();
        watch.tick();
        watch.advance(row.limit - 1ms);
        watch.tick();
        EXPECT_EQ(call.outcome(), Outcome::Running);
        EXPECT_TRUE(answered(row.mount == kNfs ? kSshfs : kNfs)) << "another mount answers meanwhile";
        watch.advance(1ms);
        watch.tick();
        EXPECT_EQ(call.outcome(), Outcome::NoAnswer);
        EXPECT_TRUE(mountGivenUp(row.mount));
        EXPECT_FALSE(mountGivenUp(row.mount == kNfs ? kSshfs : kNfs));
        // The stuck call comes back: its result is dropped, and the mount answers again.
        call.release();
        EXPECT_EQ(call.result(), -2);
        EXPECT_FALSE(mountGivenUp(row.mount));
    }
}

TEST(MountWatchClock, AGivenUpMountIsProbedByOneCallThenRefusedUntilItsCoolDownEnds) {
    hmtest::ShortAnswerLimits limits(5s, 15s);
    ManualWatch watch(madeUpMounts());
    auto first = givenUp(watch, kNfs, 5s);
    // One call is let through to find out whether it is back; another waits for its answer.
    HeldCall probe(kNfs);
    probe.awaitMade();
    HeldCall waiting(kNfs);
    watch.tick();
    watch.advance(5s);
    watch.tick();
    EXPECT_EQ(probe.outcome(), Outcome::NoAnswer);
    EXPECT_EQ(waiting.result(), -2) << "the probe found it silent";
    EXPECT_FALSE(waiting.made());
    // Cooling down for a limit: refused at once, the call not made.
    for (const auto step : {0ms, 4999ms}) {
        watch.advance(step);
        bool made = false;
        errno = 0;
        EXPECT_FALSE(svl::watchedCall(kNfs, [&] { return made = true; }));
        EXPECT_FALSE(made);
        EXPECT_EQ(errno, svl::kNoAnswerErrno);
    }
    // Then a probe again; its answer revives the mount.
    watch.advance(1ms);
    EXPECT_TRUE(answered(kNfs));
    EXPECT_FALSE(mountGivenUp(kNfs));
    // Stopping again, it is given up and probed again: the first probe left nothing behind.
    auto again = givenUp(watch, kNfs, 5s);
    EXPECT_TRUE(mountGivenUp(kNfs));
    EXPECT_TRUE(answered(kNfs));
    EXPECT_FALSE(mountGivenUp(kNfs));
}

// One request held back while the mount answers others is that request's silence, not the mount's.
TEST(MountWatchClock, ARequestHeldAmongAnsweredOnesCostsOnlyItself) {
    hmtest::ShortAnswerLimits limits(5s, 15s);
    ManualWatch watch(madeUpMounts());
    HeldCall held(kSshfs);
    held.awaitMade();
    watch.advance(1s);
    EXPECT_TRUE(answered(kSshfs));
    watch.tick();  // the first to see either
    watch.advance(4500ms);
    watch.tick();
    EXPECT_EQ(held.outcome(), Outcome::Running) << "the mount answered 4.5 s ago";
    watch.advance(500ms);
    watch.tick();
    EXPECT_EQ(held.outcome(), Outcome::NoAnswer);
    EXPECT_FALSE(mountGivenUp(kSshfs));
}

// Device numbers are used again: a new mount on the number of one given up is not refused.
TEST(MountWatchClock, ANewMountOnAGivenUpMountsDeviceNumberAnswers) {
    hmtest::ShortAnswerLimits limits(5s, 15s);
    ManualWatch watch(madeUpMounts());
    auto held = givenUp(watch, kNfs, 5s);
    auto probe = givenUp(watch, kNfs, 5s);
    EXPECT_FALSE(answered(kNfs)) << "cooling down";
    watch.setMountTable(madeUpMounts(40));
    EXPECT_TRUE(answered(kNfs));
    EXPECT_FALSE(mountGivenUp(kNfs));
}

// Giving up the calls bound to one task (a cancelled worker's) leaves every other call alone; a
// waiter that leaves is released at once, whatever the work does.
TEST(MountWatchClock, GivingUpOneTasksCallsLeavesTheOthersAndAWaiterMayLeave) {
    ManualWatch watch(madeUpMounts());
    HeldCall a(kNfs), b(kNfs), left(kLocal);
    a.awaitMade();
    b.awaitMade();
    svl::giveUpCallsBoundTo(a.sink());
    a.release();
    b.release();
    EXPECT_EQ(a.result(), -2);
    EXPECT_EQ(b.result(), 1);
    left.awaitMade();
    left.cancel();
    EXPECT_EQ(left.outcome(), Outcome::Cancelled);
}

// A test may make a given-up call come back between its give-up and its sink's notice.
TEST(MountWatchClock, AHookRunsBetweenTheGiveUpAndItsNotice) {
    hmtest::ShortAnswerLimits limits(5s, 15s);
    ManualWatch watch(madeUpMounts());
    HeldCall held(kNfs);
    held.awaitMade();
    watch.tick();
    watch.advance(5s);
    int inGap = 0;
    svl::mountwatch_detail::setAfterGiveUpBeforeNotice([&](svl::GiveUpSink&) {
        held.release();
        inGap = held.result();
        held.awaitOutcome();
    });
    watch.tick();
    svl::mountwatch_detail::setAfterGiveUpBeforeNotice(nullptr);
    EXPECT_EQ(inGap, -2) << "marked given up before the hook";
    EXPECT_EQ(held.outcome(), Outcome::Done) << "not told before the hook";
}

// 0 opened, -2 the mount did not answer (the call was given up or refused), -1 another failure.
int openOutcome(const std::string& path) {
    const int fd = svl::openWatched(path);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0 ? 0 : errno == svl::kNoAnswerErrno ? -2 : -1;
}

int openInTask(const std::string& path) { return svl::runWatched([path] { return openOutcome(path); }).value_or(-2); }

// The mount a path lies on, asking nothing of that mount.
svl::MountKey mountOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    const svl::MountKey key = svl::mountOfDescriptor(fd);
    ::close(fd);
    return key;
}

// Looks at `name` in an open folder as the walk does, in a watched call; -2 when not answered.
int statByName(int folder, const char* name) {
    struct stat st;
    return svl::watchedCall(svl::mountOfDescriptor(folder), [&] { return ::fstatat(folder, name, &st, 0); }).value_or(-2);
}

// Opened one name at a time, each lookup is charged to the mount it asks (a link's target's,
// not the link's); missing names, links and loops are told as the kernel tells them.
TEST(MountWatch, EachLookupIsChargedToTheMountItAsks) {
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

    EXPECT_EQ(openInTask(dir / "here/link"), -2) << "through the link, the dead mount does not answer";
    // The dead mount was charged, not the folder the link lies in.
    EXPECT_TRUE(mountGivenUp(mountOf(dir / "dead")));
    EXPECT_FALSE(mountGivenUp(mountOf(dir / "here")));
    EXPECT_EQ(openInTask(dir / "here/sub"), 0);
    EXPECT_EQ(openInTask(dir / "dead/y"), -2);
    // A missing name is an answer, not silence, and is told as missing wherever it stands.
    EXPECT_EQ(openInTask(dir / "here/missing"), -1);
    for (const char* missing : {"here/missing", "here/missing/below"}) {
        errno = 0;
        EXPECT_EQ(svl::openWatched(dir / missing), -1);
        EXPECT_EQ(errno, ENOENT) << missing;
    }
    EXPECT_EQ(openInTask(dir / "here/link/../sub"), -2) << "the link's target is looked up before ..";
    // As the kernel: a chain of 40 links is followed, one more is a loop.
    for (int i = 1; i <= 41; ++i)
        ASSERT_EQ(::symlink(i == 1 ? "sub" : ("l" + std::to_string(i - 1)).c_str(), (dir / ("here/l" + std::to_string(i))).c_str()), 0);
    EXPECT_EQ(openInTask(dir / "here/l40"), 0);
    EXPECT_EQ(openInTask(dir / "here/l41"), -1);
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

// A request the server holds back, asked again as the walk asks (by name in its open folder), is
// held again, and the rest of the mount still answers.
TEST(MountWatch, ARequestHeldBackIsAskedAgain) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    hmtest::ShortAnswerLimits limits(400ms);
    hmtest::TempDir dir;
    hmtest::FuseServer server({{"a/f1", hmtest::FuseEntry::Kind::File, 1}, {"a/f2", hmtest::FuseEntry::Kind::File, 1}});
    ASSERT_TRUE(server.mount(dir / "m")) << server.error();
    server.addRule({hmtest::FuseOp::Lookup, "a/f2", hmtest::FuseAction::Withhold});
    svl::WatchedTask<int> held([m = dir / "m"] { return svl::openWatched(m + "/a/f2"); });
    ASSERT_TRUE(hmtest::waitFor([&] { return server.withheldCount() > 0; }, 30s));
    EXPECT_EQ(openInTask(dir / "m/a/f1"), 0);
    EXPECT_FALSE(held.wait());
    EXPECT_EQ(held.outcome(), Outcome::NoAnswer);
    const int folder = ::open((dir / "m/a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    svl::WatchedTask<int> again([folder] { return statByName(folder, "f2"); });
    EXPECT_FALSE(again.wait());
    EXPECT_EQ(again.outcome(), Outcome::NoAnswer);
    EXPECT_EQ(openInTask(dir / "m/a/f1"), 0);
    ::close(folder);
}

// A link whose target the server holds back does not answer, also once the target comes late.
TEST(MountWatch, ALinkReadThatIsGivenUpDoesNotAnswer) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    hmtest::ShortAnswerLimits limits(300ms);
    hmtest::TempDir dir;
    hmtest::FuseServer server({{"x", hmtest::FuseEntry::Kind::File, 1}, {"l", hmtest::FuseEntry::Kind::Link, 0, "x"}});
    ASSERT_TRUE(server.mount(dir / "m")) << server.error();
    server.addRule({hmtest::FuseOp::Readlink, "l", hmtest::FuseAction::Withhold});
    auto outcome = std::make_shared<std::promise<int>>();
    svl::WatchedTask<int> opening([outcome, m = dir / "m"] {
        outcome->set_value(openOutcome(m + "/l"));
        return 0;
    });
    EXPECT_FALSE(opening.wait()) << "given up";
    server.releaseWithheld();
    EXPECT_EQ(outcome->get_future().get(), -2);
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
        ASSERT_TRUE(hmtest::waitFor([&] { return server.withheldCount() > 0; }, std::chrono::seconds(30)));
        (void)task.wait();
        ASSERT_NE(task.outcome(), svl::WatchedTask<int>::Outcome::Running);
        server.releaseWithheld();
        EXPECT_TRUE(hmtest::waitFor([&] { return hmtest::openDescriptors() <= before; }, std::chrono::seconds(30)))
            << hmtest::openDescriptors() - before << " more open than before";
    }
}

}  // namespace
