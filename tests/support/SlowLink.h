// A slow network link inside this machine for tests: a network namespace of its own (held by a
// child process, so it goes when the test process dies), a veth pair into it with an address
// pair on a private /30 unused elsewhere here, and a token-bucket rate limit (tc tbf) on what
// leaves the namespace. A server started inside it (SambaServer does) answers over the link.
// Needs root, ip, tc, unshare and nsenter; ok() is false with the reason in error() otherwise,
// and missing() says whether root or a tool is what lacks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace hmtest {

class SlowLink {
public:
    // `queue` is how long a packet may wait for its turn before it is dropped.
    SlowLink(unsigned kbitPerSecond, std::chrono::milliseconds queue);
    // Removes the veth pair and ends the namespace's holder.
    ~SlowLink();
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    bool ok() const { return m_ok; }
    bool missing() const { return m_missing; }
    const std::string& error() const { return m_error; }
    // The address inside the namespace, and the /30 it is on ("10.211.4.8/30").
    const std::string& serverAddress() const { return m_serverAddress; }
    const std::string& network() const { return m_network; }
    // The namespace's file, for `nsenter --net=...`.
    std::string namespaceFile() const { return "/proc/" + std::to_string(m_holder) + "/ns/net"; }
    // Bytes that came out of the namespace over the link so far.
    unsigned long long bytesReceived() const;

private:
    pid_t m_holder = -1;
    std::string m_hostSide, m_serverAddress, m_network, m_error;
    bool m_ok = false, m_missing = false;
};

}  // namespace hmtest
