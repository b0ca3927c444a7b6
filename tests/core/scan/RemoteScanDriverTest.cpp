// The remote road through the scan drivers: a provider that finds a share behind a local
// folder and opens a source serving it from memory, with fall-back to the local walk and
// the login time left out of the scan's seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/scan/RemoteSource.h"
#include "core/scan/RescanFolder.h"
#include "core/scan/ScanDriver.h"
#include "core/tree/GraftRescans.h"
#include "core/tree/ScanTree.h"
#include "tests/core/scan/MemoryRemoteSource.h"
#include "tests/support/TestSupport.h"

using namespace remotetest;
namespace F = svl::NodeFlag;

namespace {

std::string realPath(const std::string& p) {
    char* r = realpath(p.c_str(), nullptr);
    std::string out = r ? r : "";
    free(r);
    return out;
}

class TestProvider : public svl::RemoteProvider {
public:
    std::string sharedFolder;  // real path of the folder that lies "on the share"
    MemoryRemoteSource served;
    bool giveSource = true;
    std::chrono::milliseconds login{0};
    int opened = 0;
    std::vector<std::string> asked;

    std::optional<svl::SmbMountInfo> findSmbMount(const std::string& path) override {
        asked.push_back(path);
        if (sharedFolder.empty() || path.rfind(sharedFolder, 0) != 0 ||
            (path.size() > sharedFolder.size() && path[sharedFolder.size()] != '/'))
            return std::nullopt;
        return svl::SmbMountInfo{"srv", "", "share", "base/dir" + path.substr(sharedFolder.size()), sharedFolder, "u", ""};
    }
    std::unique_ptr<svl::RemoteSource> open(const svl::SmbMountInfo& mount) override {
        EXPECT_EQ(mount.share, "share");
        ++opened;
        std::this_thread::sleep_for(login);
        if (!giveSource)
            return nullptr;
        return std::make_unique<MemoryRemoteSource>(served);
    }
};

MemoryRemoteSource shareTree() {
    MemoryRemoteSource s;
    s.folders["base/dir"] = {{file("remote.bin", 700, 1024, 100), folder("sub"), folder("locked")}};
    s.folders["base/dir/sub"] = {{file("r2", 300, 512, 200)}};
    s.folders["base/dir/locked"] = {{}, 13};
    return s;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int64_t find(const svl::ScanTree& tree, const std::string& path) {
    return tree.findPath(path.data(), path.size());
}

// Every figure of a node: its totals, own time, flags and children.
std::string figures(const svl::ScanTree& tree, uint32_t id) {
    const svl::ScanNode& n = tree.node(id);
    return "size " + std::to_string(n.size) + " allocated " + std::to_string(n.allocated) + " files " +
           std::to_string(n.filesBelow) + " folders " + std::to_string(n.foldersBelow) + " items " +
           std::to_string(n.childCount) + " modified " + std::to_string(n.modified) + " flags " +
           std::to_string(n.flags);
}

struct LocalFolder {
    hmtest::TempDir tmp{"hm-remote"};
    std::string path = tmp / "dir";
    LocalFolder() {
        hmtest::sh("mkdir -p " + hmtest::shQuote(path));
        hmtest::writeFile(path + "/local.txt", std::string(123, 'x'));
    }
};

}  // namespace

TEST(RemoteScanDriverTest, SingleFolderReadThroughTheSource) {
    LocalFolder local;
    TestProvider provider;
    provider.sharedFolder = realPath(local.path);
    provider.served = shareTree();
    provider.login = std::chrono::milliseconds(1200);
    svl::ScanOptions options;
    options.provider = &provider;
    svl::ScanProgress progress;
    const auto began = std::chrono::steady_clock::now();
    auto tree = svl::scanSingle(local.path, options, &progress);
    const double wall = secondsSince(began);

    EXPECT_TRUE(tree->remote);
    EXPECT_FALSE(tree->incomplete);
    EXPECT_EQ(find(*tree, local.path + "/local.txt"), -1);
    ASSERT_GE(find(*tree, local.path + "/sub/r2"), 0);
    EXPECT_EQ(tree->node(0).size, 1000u);
    EXPECT_EQ(tree->errors, 1u);
    EXPECT_EQ(tree->node(uint32_t(find(*tree, local.path + "/locked"))).flags, F::Folder | F::Unreadable | F::AccessDenied);
    EXPECT_EQ(progress.files.load(), 2u);
    EXPECT_EQ(progress.errorCount.load(), 1u);
    EXPECT_EQ(progress.fraction.load(), 1.0);
    EXPECT_DOUBLE_EQ(progress.reachedFraction, 1.0);
    EXPECT_LE(tree->seconds, wall - 1.2);  // the 1.2 s login is not scan time
    EXPECT_EQ(provider.opened, 1);
}

TEST(RemoteScanDriverTest, FallsBackToTheLocalWalk) {
    LocalFolder local;
    TestProvider provider;
    provider.sharedFolder = realPath(local.path);
    provider.served = shareTree();
    provider.served.failure = "timed out connecting to the server";
    svl::ScanOptions options;
    options.provider = &provider;
    svl::ScanProgress progress;
    auto failed = svl::scanSingle(local.path, options, &progress);
    EXPECT_GE(find(*failed, local.path + "/local.txt"), 0);
    EXPECT_EQ(find(*failed, local.path + "/sub"), -1);
    EXPECT_EQ(failed->node(0).size, 123u);
    EXPECT_EQ(failed->errors, 0u);
    EXPECT_EQ(progress.fraction.load(), 1.0);

    provider.giveSource = false;  // the user chose the mount
    auto declined = svl::scanSingle(local.path, options, nullptr);
    EXPECT_GE(find(*declined, local.path + "/local.txt"), 0);
    EXPECT_EQ(provider.opened, 2);

    // A provider keeping the default lookup finds no share under a local folder.
    struct DefaultLookup : svl::RemoteProvider {
        int opened = 0;
        std::unique_ptr<svl::RemoteSource> open(const svl::SmbMountInfo&) override {
            ++opened;
            return nullptr;
        }
    } plain;
    options.provider = &plain;
    auto walked = svl::scanSingle(local.path, options, nullptr);
    EXPECT_GE(find(*walked, local.path + "/local.txt"), 0);
    EXPECT_EQ(plain.opened, 0);
}

TEST(RemoteScanDriverTest, SeveralRootsMixRemoteLocalAndFallBack) {
    LocalFolder shared;
    LocalFolder plain;
    LocalFolder broken;
    struct TwoShares : TestProvider {
        std::string brokenFolder;
        std::optional<svl::SmbMountInfo> findSmbMount(const std::string& path) override {
            if (path == brokenFolder)
                return svl::SmbMountInfo{"srv", "", "share", "gone", path, "", ""};
            return TestProvider::findSmbMount(path);
        }
    } provider;
    provider.sharedFolder = realPath(shared.path);
    provider.brokenFolder = realPath(broken.path);
    provider.served = shareTree();  // has no folder "gone": that walk lists nothing
    provider.served.folders.erase("base/dir/locked");
    // The server also shows "sub" as "zlink": counted once, under "sub".
    provider.served.folders["base/dir"].entries.push_back(folder("zlink"));
    provider.served.resolve = [](const std::string& p) { return p == "base/dir/zlink" ? "base/dir/sub" : p; };
    provider.login = std::chrono::milliseconds(600);
    svl::ScanOptions options;
    options.provider = &provider;
    svl::ScanProgress progress;
    const auto began = std::chrono::steady_clock::now();
    auto tree = svl::scanMultiple({shared.path, plain.path, broken.path}, options, &progress);
    const double wall = secondsSince(began);

    ASSERT_EQ(tree->node(0).childCount, 3u);
    EXPECT_TRUE(tree->remote);
    EXPECT_GE(find(*tree, shared.path + "/sub/r2"), 0);
    EXPECT_EQ(find(*tree, shared.path + "/local.txt"), -1);
    EXPECT_GE(find(*tree, plain.path + "/local.txt"), 0);
    // "gone" cannot be listed (error 2): the root is flagged, not walked locally.
    EXPECT_EQ(tree->node(3).flags, F::Folder | F::Unreadable);
    EXPECT_EQ(tree->errors, 2u);  // "gone" and the served "base/dir/locked" now missing
    const int64_t zlink = find(*tree, shared.path + "/zlink");
    ASSERT_GE(zlink, 0);
    EXPECT_EQ(tree->node(uint32_t(zlink)).flags, F::Folder | F::BindMount | F::OtherDevice);
    EXPECT_EQ(tree->bindSources.at(uint32_t(zlink)), shared.path + "/sub");
    EXPECT_EQ(tree->node(1).size, 1000u);
    EXPECT_EQ(progress.fraction.load(), 1.0);
    EXPECT_LE(tree->seconds, wall - 1.2);  // two logins of 0.6 s are left out

    // A source that cannot connect: the root is walked locally instead.
    provider.served.failure = "could not connect or log in";
    provider.login = std::chrono::milliseconds(0);
    auto fallback = svl::scanMultiple({shared.path, plain.path}, options, nullptr);
    EXPECT_GE(find(*fallback, shared.path + "/local.txt"), 0);
    EXPECT_GE(find(*fallback, plain.path + "/local.txt"), 0);
    EXPECT_EQ(fallback->node(0).size, 246u);
}

TEST(RemoteScanDriverTest, RescannedFolderHoldsWhatTheFullScanHoldsThere) {
    // The server follows "aa/link" to "zz/m/real" and "zz/up" back to the scanned folder.
    LocalFolder local;
    hmtest::sh("mkdir " + hmtest::shQuote(local.path + "/aa") + " " + hmtest::shQuote(local.path + "/zz"));
    TestProvider provider;
    provider.sharedFolder = realPath(local.path);
    MemoryRemoteSource& s = provider.served;
    // The share's own times and attributes, never the mount's, are the folders' own figures.
    s.folders["base/dir"] = {{folder("zz", 1000), folder("aa", 2000)}};
    s.folders["base/dir"].entries[0].attributes = 0x22;
    s.folders["base/dir/aa"] = {{folder("link")}};
    s.folders["base/dir/zz"] = {{folder("m"), folder("up"), file("f", 2, 512)}};
    s.folders["base/dir/zz/m"] = {{folder("real")}};
    s.folders["base/dir/zz/m/real"] = {{folder("sub")}};
    s.folders["base/dir/zz/m/real/sub"] = {{file("data.bin", 5000, 8192)}};
    s.resolve = [](const std::string& p) {
        if (p.rfind("base/dir/aa/link", 0) == 0)
            return "base/dir/zz/m/real" + p.substr(16);
        return p == "base/dir/zz/up" ? std::string("base/dir") : p;
    };
    svl::ScanOptions options;
    options.provider = &provider;
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "levels listed last folder first" : "levels listed in order");
        s.reverseLevels = reversed;
        const std::shared_ptr<const svl::ScanTree> full = svl::scanSingle(local.path, options, nullptr);
        ASSERT_EQ(full->node(0).size, 5002u);
        std::vector<svl::RescanRecord> records;
        for (const std::string name : {"zz", "aa"}) {
            const std::string path = local.path + "/" + name;
            std::shared_ptr<const svl::ScanTree> tree = full;
            for (int again = 0; again < 2; ++again) {  // the second time from the spliced tree
                const uint32_t id = uint32_t(find(*tree, path));
                const svl::RescanRecord rescan{
                    id, svl::rescanFolder(path, {local.path}, options, nullptr, tree.get(), id)};
                EXPECT_EQ(figures(*rescan.fresh, 0), figures(*full, uint32_t(find(*full, path)))) << name;
                tree = svl::graftRescans(*tree, {rescan});
                EXPECT_EQ(figures(*tree, 0), figures(*full, 0)) << name;
                if (again == 0)
                    records.push_back(rescan);
            }
        }
        const svl::ScanTree& zz = *records[0].fresh;
        const int64_t real = find(zz, local.path + "/zz/m/real");
        ASSERT_GE(real, 0);
        EXPECT_EQ(zz.node(uint32_t(real)).flags, F::Folder | F::BindMount | F::OtherDevice);
        EXPECT_EQ(zz.bindSources.at(uint32_t(real)), local.path + "/aa/link");
        EXPECT_EQ(zz.node(uint32_t(find(zz, local.path + "/zz/up"))).flags, F::Folder | F::Unreadable);
        EXPECT_GE(find(*records[1].fresh, local.path + "/aa/link/sub/data.bin"), 0);
        const auto both = svl::graftRescans(*full, records);
        EXPECT_EQ(both->node(0).size, 5002u);
        EXPECT_EQ(both->errors, full->errors);

        // Links made inside "zz" since the scan to "aa/link/sub": of the same depth and a later
        // name (a full scan leaves it to "aa/link/sub" too), or shallower (a full scan would
        // enter it instead; the rescan, which cannot change "aa", leaves it counted there).
        const auto resolve = s.resolve;
        const auto heldBy = [](const svl::ScanTree& tree, int64_t id) {
            const auto found = tree.bindSources.find(uint32_t(id));
            return found == tree.bindSources.end() ? std::string("(entered)") : found->second;
        };
        for (const auto& [folder, name] : {std::pair<std::string, std::string>{"zz/m", "x"}, {"zz", "new"}}) {
            SCOPED_TRACE(folder + "/" + name);
            const std::string link = "base/dir/" + folder + "/" + name;
            s.resolve = [&](const std::string& p) {
                return p.rfind(link, 0) == 0 ? "base/dir/zz/m/real/sub" + p.substr(link.size()) : resolve(p);
            };
            s.folders["base/dir/" + folder].entries.push_back(remotetest::folder(name));
            std::shared_ptr<const svl::ScanTree> tree = full;
            for (int again = 0; again < 2; ++again) {  // the second time from the spliced tree
                const uint32_t id = uint32_t(find(*tree, local.path + "/zz"));
                const svl::RescanRecord rescan{id, svl::rescanFolder(local.path + "/zz", {local.path}, options,
                                                                     nullptr, tree.get(), id)};
                const int64_t other = find(*rescan.fresh, local.path + "/" + folder + "/" + name);
                ASSERT_GE(other, 0);
                EXPECT_EQ(heldBy(*rescan.fresh, other), local.path + "/aa/link/sub");
                tree = svl::graftRescans(*tree, {rescan});
                EXPECT_EQ(tree->node(0).size, 5002u);
                EXPECT_EQ(tree->node(0).filesBelow, 2u);
            }
            const std::shared_ptr<const svl::ScanTree> fresh = svl::scanSingle(local.path, options, nullptr);
            EXPECT_EQ(fresh->node(0).size, 5002u);
            const bool agrees = folder == "zz/m";
            const int64_t held = find(*fresh, local.path + (agrees ? "/zz/m/x" : "/aa/link/sub"));
            ASSERT_GE(held, 0);
            EXPECT_EQ(heldBy(*fresh, held), local.path + (agrees ? "/aa/link/sub" : "/zz/new"));
            s.folders["base/dir/" + folder].entries.pop_back();
            s.resolve = resolve;
        }

        // A share that cannot be walked now: the mount is not walked instead, where "zz" would
        // be counted another way, so nothing is read and the earlier figures stay.
        s.failure = "could not connect or log in";
        const uint32_t zzId = uint32_t(find(*full, local.path + "/zz"));
        const auto unread = svl::rescanFolder(local.path + "/zz", {local.path}, options, nullptr, full.get(), zzId);
        EXPECT_EQ(unread->nodeCount, 0u);
        EXPECT_EQ(unread->errors, 1u);
        s.failure.clear();
    }
}
