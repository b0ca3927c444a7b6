// An Xvfb of the test's own. It picks a free display number itself (-displayfd), so tests
// running at once never meet on one display, and takes clients until it is stopped
// (-noreset: it does not reset when its last client leaves). Once it answered, one
// connection to it stays open until the server is stopped.
// Threads: build, use and destroy on one thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace hmtest {

class XServer {
public:
    // `screen` is "WIDTHxHEIGHT" (24 bits deep). Returns once the server answered a client
    // or failed (then ok() is false and error() says why).
    explicit XServer(const std::string& screen);
    // Closes the connection and stops the server.
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return m_connection >= 0; }
    const std::string& error() const { return m_error; }
    // ":N", for DISPLAY.
    const std::string& display() const { return m_display; }

private:
    bool start(const std::string& screen, int& numberFd);
    bool connect();

    pid_t m_pid = -1;
    int m_connection = -1;
    std::string m_display;
    std::string m_error;
};

}  // namespace hmtest
