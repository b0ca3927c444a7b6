// How long the SMB crawler waits for a slow server: each request may take as long as the
// walk's request limit allows, whatever a shorter limit elsewhere does. A Samba share holds
// a FUSE folder whose listing the test keeps back until it chooses to answer.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "core/smb/SmbSource.h"
#include "tests/support/FuseServer.h"
#include "tests/support/SambaServer.h"
#include "tests/support/TestSupport.h"

using hmtest::SambaServer;
using Kind = hmtest::FuseEntry::Kind;

namespace {

struct Listed {
    std::map<std::string, int> errors;  // folder -> error of its listing
    std::map<std::string, uint64_t> sizes;  // path -> size of each entry listed
};

int walk(svl::RemoteSource& source, const std::string& start, Listed& listed, std::string& error) {
    return source.walk(
        start,
        [&](const std::string& folder, const svl::RemoteEntry* e, int count, unsigned char*, int err) {
            listed.errors[folder] = err;
            for (int i = 0; i < count; ++i)
                listed.sizes[folder + "/" + e[i].name] = e[i].size;
        },
        {}, error);
}

}  // namespace

TEST(SmbRequestLimitTest, SlowListingIsWaitedForPastAShorterLimit) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "needs root to mount";
    SambaServer server;
    if (!server.ok())
        GTEST_SKIP() << server.error();
    hmtest::SilentListener silent;
    hmtest::FuseServer fuse({{"kept.bin", Kind::File, 4096}});
    fuse.addRule({hmtest::FuseOp::Readdir, "", hmtest::FuseAction::Withhold});
    ASSERT_TRUE(fuse.mount(server.sharePath() + "/slow")) << fuse.error();

    // A walk with a limit far longer than this test: its listing of "slow" is held.
    svl::SmbConnectOptions patientOptions;
    patientOptions.connections = 1;
    patientOptions.requestTimeout = std::chrono::hours(1);
    auto patient = svl::makeSmbSource(
        svl::SmbLogin{server.address(), server.shareName(), SambaServer::user(), SambaServer::password(), ""},
        patientOptions);
    Listed listed;
    std::string error;
    int result = -2;
    std::thread walker([&] { result = walk(*patient, "slow", listed, error); });
    struct Join {
        std::thread& thread;
        hmtest::FuseServer& fuse;
        ~Join() {
            if (thread.joinable()) {
                fuse.abort();
                thread.join();
            }
        }
    } join{walker, fuse};
    ASSERT_TRUE(hmtest::waitFor([&] { return fuse.withheldCount() == 1; }, std::chrono::minutes(2)));

    // Meanwhile a login with a short limit, against a server that never answers, runs out
    // of its own time (the connect deadline is far off): its helper gave up by itself.
    svl::SmbConnectOptions quick;
    quick.requestTimeout = std::chrono::milliseconds(300);
    quick.connectDeadline = std::chrono::hours(1);
    std::string quickError;
    EXPECT_FALSE(svl::testSmbLogin(
        svl::SmbLogin{"127.0.0.1:" + std::to_string(silent.port()), "share", "u", "p", ""}, quickError, quick));
    EXPECT_EQ(quickError, svl::kSmbTimedOut);

    // Only now does the server answer: the held listing arrives whole.
    fuse.clearRules();
    fuse.releaseWithheld();
    walker.join();
    EXPECT_EQ(result, 0) << error;
    EXPECT_EQ(listed.errors, (std::map<std::string, int>{{"slow", 0}}));
    EXPECT_EQ(listed.sizes, (std::map<std::string, uint64_t>{{"slow/kept.bin", 4096}}));
}
