#include "tests/support/SlowLink.h"

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace hmtest {

namespace {

// One peer name serves every link, since each peer lives in a namespace of its own.
constexpr char kPeerName[] = "slow0";
// The /30s are taken from 10.211.0.0/16.
constexpr uint32_t kRange = (10u << 24) | (211u << 16);

std::string dotted(uint32_t address) {
    in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

// Whether [first, first + 4) meets a network routed here (the default route aside).
bool routed(uint32_t first, const std::string& routes) {
    std::istringstream lines(routes);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string prefix = line.substr(0, line.find(' '));
        const size_t slash = prefix.find('/');
        in_addr a{};
        if (inet_pton(AF_INET, prefix.substr(0, slash).c_str(), &a) != 1)
            continue;
        const int bits = slash == std::string::npos ? 32 : std::stoi(prefix.substr(slash + 1));
        // A /0 would shift by 32, which is undefined, so it gets mask 0 directly.
        const uint32_t mask = bits <= 0 ? 0 : ~uint32_t(0) << (32 - std::min(bits, 32));
        const uint32_t net = ntohl(a.s_addr) & mask;
        if ((first & mask) == net || (net & ~uint32_t(3)) == first)
            return true;
    }
    return false;
}

}  // namespace

SlowLink::SlowLink(unsigned kbitPerSecond, std::chrono::milliseconds queue) {
    if (!isRoot()) {
        m_error = "a network namespace needs root";
        m_missing = true;
        return;
    }
    for (const char* tool : {"ip", "tc", "unshare", "nsenter", "setpriv"})
        if (!haveTool(tool)) {
            m_error = std::string(tool) + " is missing (install iproute2 and util-linux)";
            m_missing = true;
            return;
        }
    // The holder dies with this process, and the namespace with the holder.
    const char* args[] = {"setpriv", "--pdeathsig", "SIGKILL", "--", "unshare", "--net", "--", "sleep", "infinity",
                          nullptr};
    if (posix_spawnp(&m_holder, args[0], nullptr, nullptr, const_cast<char* const*>(args), environ) != 0) {
        m_holder = -1;
        m_error = "cannot start the namespace's holder";
        return;
    }
    // The link target names a namespace; once the holder's link names a different one, unshare has
    // done its work.
    const auto ownNamespace = [] {
        char target[64] = {};
        return readlink("/proc/self/ns/net", target, sizeof target - 1) > 0 ? std::string(target) : std::string();
    }();
    const bool entered = waitFor(
        [&] {
            char target[64] = {};
            return readlink(namespaceFile().c_str(), target, sizeof target - 1) > 0 && ownNamespace != target;
        },
        std::chrono::minutes(1));
    if (!entered) {
        m_error = "the holder did not enter a namespace of its own within a minute";
        return;
    }
    // The counter is shared by every SlowLink in this process; together with the pid it keeps
    // host-side names apart, and the modulo keeps them within the 15-character interface name
    // limit for pids of up to seven digits.
    static std::atomic<int> made{0};
    m_hostSide = "hmsl" + std::to_string(getpid()) + "x" + std::to_string(made++ % 100);
    const std::string ns = "nsenter --net=" + namespaceFile() + " -- ";
    {
        // Others pick their /30 at the same time; a pick is taken once its host side has the address.
        SystemLock picking("hm-slowlink");
        const std::string routes = shOutput("ip -4 -o route show");
        uint32_t first = 0;
        for (uint32_t i = 1; i < (1u << 14) && first == 0; ++i)
            if (!routed(kRange + 4 * i, routes))
                first = kRange + 4 * i;
        if (first == 0) {
            m_error = "no free /30 in 10.211.0.0/16";
            return;
        }
        // first is the network address; .1 goes to the host side and .2 to the server.
        m_network = dotted(first) + "/30";
        m_serverAddress = dotted(first + 2);
        // Naming the holder's pid makes the kernel create the peer directly in its namespace.
        if (sh("ip link add " + m_hostSide + " type veth peer name " + kPeerName + " netns " +
               std::to_string(m_holder) + " && ip addr add " + dotted(first + 1) + "/30 dev " + m_hostSide +
               " && ip link set " + m_hostSide + " up") != 0) {
            m_error = "cannot make the veth pair " + m_hostSide;
            return;
        }
    }
    // The tbf rate is in kbit/s, its burst is 16 KB, and its latency bounds how long a packet may
    // queue before it is dropped.
    if (sh(ns + "ip link set lo up && " + ns + "ip addr add " + m_serverAddress + "/30 dev " + kPeerName + " && " +
           ns + "ip link set " + kPeerName + " up && " + ns + "tc qdisc add dev " + kPeerName + " root tbf rate " +
           std::to_string(kbitPerSecond) + "kbit burst 16kb latency " + std::to_string(queue.count()) + "ms") != 0) {
        m_error = "cannot set up the namespace's side of the link (sch_tbf missing?)";
        return;
    }
    m_ok = true;
}

SlowLink::~SlowLink() {
    // Deleting one veth end removes its peer as well.
    if (!m_hostSide.empty())
        sh("ip link del " + m_hostSide + " 2>/dev/null");
    if (m_holder > 0) {
        kill(m_holder, SIGKILL);
        // Retries when a signal interrupts the wait, so the holder is always reaped.
        while (waitpid(m_holder, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

unsigned long long SlowLink::bytesReceived() const {
    // rx_bytes on the host end counts what arrives from the namespace; an unreadable file gives an
    // empty string, which parses as 0.
    return std::strtoull(readText("/sys/class/net/" + m_hostSide + "/statistics/rx_bytes").c_str(), nullptr, 10);
}

}  // namespace hmtest
