#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace {

// Whether someone waits for the lock of the file now at `path` (a blocked lock in /proc/locks).
bool waitedFor(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::istringstream locks(hmtest::readText("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
            return true;
    }
    return false;
}

// The holder lets go while a waiter sleeps on the lock, and a newcomer asks at once: the waiter,
// woken on the file the holder removed, and the newcomer, on a new file, hold one at a time.
TEST(SystemLock, OneHolderAtATimeAndNoFileLeftBehind) {
    const std::string name = "hm-lock-test-" + std::to_string(::getpid());
    const std::string path = "/tmp/" + name + ".lock";
    std::atomic<int> holders{0}, finished{0};
    std::atomic<bool> together{false};
    // Holds the lock until the other one waits for it or has finished.
    const auto contend = [&] {
        {
            hmtest::SystemLock lock(name);
            if (++holders > 1)
                together = true;
            else
                EXPECT_TRUE(hmtest::waitFor([&] { return finished > 0 || waitedFor(path); }, std::chrono::minutes(1)));
            --holders;
        }
        ++finished;
    };
    auto first = std::make_unique<hmtest::SystemLock>(name);
    std::thread woken(contend);
    EXPECT_TRUE(hmtest::waitFor([&] { return waitedFor(path); }, std::chrono::minutes(1)));
    first.reset();
    std::thread newcomer(contend);
    woken.join();
    newcomer.join();
    EXPECT_FALSE(together) << "two held the lock at once";
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << path << " was left behind";
}

}  // namespace
