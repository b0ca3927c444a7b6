// A private Samba server (smbd) for tests: listens on 127.0.0.1 (or, given a SlowLink, on
// the far end of that link) on a free port of its own, keeps every state folder under a
// temporary folder, and serves one share "share" to one tdbsam user. Needs root (the user
// needs a Unix account) and smbd; ok() is false with the reason in error() otherwise, and
// missing() says whether root or smbd is what lacks (HM_ASSERT_SET_UP skips then, and fails
// a server that could not start).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace hmtest {

class SlowLink;

class SambaServer {
public:
    // `shareOptions` are extra lines for the share's section, e.g. "wide links = yes". With
    // `link` (which must outlive the server), the server runs in the link's namespace.
    explicit SambaServer(const std::string& shareOptions = "", const std::string& globalOptions = "",
                         const SlowLink* link = nullptr);
    ~SambaServer();
    SambaServer(const SambaServer&) = delete;
    SambaServer& operator=(const SambaServer&) = delete;

    bool ok() const { return m_ok; }
    bool missing() const { return m_missing; }
    const std::string& error() const { return m_error; }
    int port() const { return m_port; }
    // "<host>:<port>", as an SMB login's server.
    std::string address() const { return m_host + ":" + std::to_string(m_port); }
    const std::string& shareName() const { return m_shareName; }
    // The shared folder; gives files made below it to the share's user (chownShare).
    const std::string& sharePath() const { return m_sharePath; }
    void chownShare() const;
    static const char* user() { return "hmsmbuser"; }
    static const char* password() { return "Secr3t-pw"; }
    void stop();
    // Stops (SIGSTOP) every server process or only the one behind the newest connection (found
    // with pgrep), or continues them all, as stop() does first. False when none was found.
    bool freeze(bool frozen, bool newestConnection = false);

private:
    TempDir m_dir{"hm-smb"};
    std::string m_sharePath, m_shareName = "share", m_error, m_host = "127.0.0.1";
    int m_port = 0;
    bool m_missing = false;
    pid_t m_pid = -1;
    bool m_ok = false;
};

// A TCP listener on 127.0.0.1 that accepts connections and never answers.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return m_port; }
    // Takes the connections waiting (kept open, never answered); how many were made so far.
    int connections();

private:
    int m_fd = -1;
    std::vector<int> m_taken;
    int m_port = 0;
};

// A port on 127.0.0.1 that nothing listens on (just released).
int closedPort();

}  // namespace hmtest
