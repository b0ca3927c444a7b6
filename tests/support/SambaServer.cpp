/*
 * Starts a private smbd for a test and ends it again, and provides two plain TCP helpers. The
 * constructor checks for root and the Samba tools, lays out the state folders under the temporary
 * folder and makes the Unix account under a system-wide lock. It then tries up to three times:
 * pick a free port, write smb.conf for it, set the tdbsam password on the first round only, spawn
 * smbd in the foreground, and poll until it accepts a connection, exits or five minutes pass.
 * stop() and freeze() signal smbd's whole process group when smbd leads one, so its workers are
 * reached too. SilentListener and closedPort reuse the same free-port listener.
 */
#include "tests/support/SambaServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/SlowLink.h"

extern char** environ;

namespace hmtest {

namespace {

// Binds a listening socket to 127.0.0.1 on a port the kernel picks; returns the socket.
int listenOnFreePort(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // Binding to port 0, which a{} leaves in place, lets the kernel choose a port; getsockname
    // reads the chosen one back into a. On any failure the socket is closed, -1 is returned and
    // port is left unchanged.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Probes host:port with a blocking connect and closes the socket at once, so the server sees only
// a connect and a close.
bool accepting(const std::string& host, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

SambaServer::SambaServer(const std::string& shareOptions, const std::string& globalOptions, const SlowLink* link) {
    if (!isRoot()) {
        m_error = "the Samba server needs root (its user needs a Unix account)";
        m_missing = true;
        return;
    }
    if (!haveTool("smbd") || !haveTool("smbpasswd")) {
        m_error = "smbd or smbpasswd is missing (install samba)";
        m_missing = true;
        return;
    }
    const std::string& d = m_dir.path();
    m_sharePath = d + "/share";
    // These are the folders smb.conf points at below, plus the share and the log folder; a folder
    // that already exists is left as it is.
    for (const char* sub : {"lock", "state", "cache", "private", "pid", "ncalrpc", "binddns", "share", "log"})
        mkdir((d + "/" + sub).c_str(), 0755);
    // The private dir holds passdb.tdb and is made owner-only.
    chmod((d + "/private").c_str(), 0700);
    // The lock makes the check-and-create of hmsmbuser one step across processes; id succeeds once
    // the account exists, so useradd runs only the first time.
    if (SystemLock accounts(kAccountsLock);
        sh("id hmsmbuser >/dev/null 2>&1 || useradd -M -s /usr/sbin/nologin hmsmbuser >/dev/null 2>&1") != 0) {
        m_error = "cannot create the Unix user hmsmbuser";
        return;
    }
    const bool withSetpriv = haveTool("setpriv");
    std::string interfaces = "lo";
    if (link) {
        m_host = link->serverAddress();
        interfaces = m_host + "/30";
    }
    // The port is only probed and released before smbd binds it, so another process may take it in
    // between; a start that fails tries again on a new port, at most three times in all.
    for (int attempt = 0; attempt < 3 && !m_ok; ++attempt) {
        const int probe = listenOnFreePort(m_port);
        if (probe < 0) {
            m_error = "no free port";
            return;
        }
        close(probe);
        writeFile(d + "/smb.conf", "[global]\n"
                                   "  server role = standalone server\n"
                                   "  smb ports = " + std::to_string(m_port) + "\n"
                                   "  interfaces = " + interfaces + "\n"
                                   "  bind interfaces only = yes\n  disable netbios = yes\n"
                                   "  lock directory = " + d + "/lock\n"
                                   "  state directory = " + d + "/state\n"
                                   "  cache directory = " + d + "/cache\n"
                                   "  private dir = " + d + "/private\n"
                                   "  pid directory = " + d + "/pid\n"
                                   "  ncalrpc dir = " + d + "/ncalrpc\n"
                                   "  binddns dir = " + d + "/binddns\n"
                                   "  log file = " + d + "/log/log.%m\n"
                                   "  passdb backend = tdbsam:" + d + "/private/passdb.tdb\n"
                                   "  map to guest = never\n  load printers = no\n  printing = bsd\n"
                                   "  printcap name = /dev/null\n  disable spoolss = yes\n  usershare path =\n" +
                                   globalOptions + "\n[share]\n  path = " + m_sharePath +
                                   "\n  read only = no\n  valid users = hmsmbuser\n" + shareOptions + "\n");
        // passdb.tdb stays in private/ across attempts, so the password is set only once;
        // smbpasswd -s reads the new password and its confirmation from stdin, one per line.
        if (attempt == 0 && sh("printf '%s\\n%s\\n' " + std::string(password()) + " " + password() +
                               " | smbpasswd -c " + shQuote(d + "/smb.conf") + " -s -a hmsmbuser >/dev/null") != 0) {
            m_error = "smbpasswd failed";
            return;
        }
        chownShare();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = d + "/smbd.out";
        // smbd's stdin is /dev/null, and its stdout and stderr append to smbd.out, which the
        // failure message quotes.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string conf = d + "/smb.conf";
        // Through setpriv, smbd ends with the test process even when that one dies.
        std::vector<const char*> args;
        // The chain is setpriv, then nsenter into the link's namespace, then smbd; a missing
        // setpriv or no link drops that prefix, and args[0] is then the first program present.
        if (withSetpriv)
            args = {"setpriv", "--pdeathsig", "SIGTERM", "--"};
        // Kept in a named string because args holds only its c_str pointer, which must stay valid
        // until posix_spawnp.
        const std::string inNamespace = link ? "--net=" + link->namespaceFile() : "";
        if (link)
            for (const char* a : {"nsenter", inNamespace.c_str(), "--"})
                args.push_back(a);
        for (const char* a : {"smbd", "--foreground", "-s", conf.c_str(), "--debug-stdout", "-d1"})
            args.push_back(a);
        args.push_back(nullptr);
        const int rc =
            posix_spawnp(&m_pid, args[0], &actions, nullptr, const_cast<char* const*>(args.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            m_error = "cannot start smbd";
            return;
        }
        // Only a server that never comes up is given up: a busy machine may take long to start it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (std::chrono::steady_clock::now() < until) {
            // Once smbd has exited, WNOHANG reaps it and returns its pid; m_pid = -1 then keeps
            // stop() from signalling a pid that may be reused.
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            if (accepting(m_host, m_port)) {
                m_ok = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // stop() also clears m_ok; the message keeps the last five lines of smbd.out and is
        // replaced by a later attempt's result.
        if (!m_ok) {
            stop();
            m_error = "smbd did not start listening: " + shOutput("tail -5 " + shQuote(log));
        }
    }
    // An earlier failed attempt may have left a message behind.
    if (m_ok)
        m_error.clear();
}

SambaServer::~SambaServer() { stop(); }

void SambaServer::chownShare() const { sh("chown -R hmsmbuser " + shQuote(m_sharePath)); }

void SambaServer::stop() {
    // m_pid is at most zero when the server never started, has already exited or was already
    // stopped.
    if (m_pid <= 0)
        return;
    // smbd leads its own process group with its workers; never signal ours.
    const pid_t group = getpgid(m_pid);
    const bool ownGroup = group == m_pid;
    // A stopped server does not act on SIGTERM until it is continued.
    freeze(false);
    kill(ownGroup ? -m_pid : m_pid, SIGTERM);
    // smbd gets five seconds after SIGTERM, polled every 20 ms; after that it is killed with
    // SIGKILL and reaped.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(ownGroup ? -m_pid : m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ownGroup)
        kill(-m_pid, SIGKILL);  // workers that outlived their parent
    m_pid = -1;
    m_ok = false;
}

bool SambaServer::freeze(bool frozen, bool newestConnection) {
    // When m_pid is -1, getpgid fails and target becomes 1, but the m_pid > 0 test below runs
    // before any signal is sent.
    pid_t target = getpgid(m_pid) == m_pid ? -m_pid : m_pid;
    // pgrep picks the newest direct child of smbd named exactly smbd; with no match, atoi of the
    // empty output gives 0 and the call returns false.
    if (frozen && newestConnection)
        target = std::atoi(shOutput("pgrep -n -x -P " + std::to_string(m_pid) + " smbd").c_str());
    return m_pid > 0 && target != 0 && kill(target, frozen ? SIGSTOP : SIGCONT) == 0;
}

// Connections complete in the kernel's backlog of 64 even though nothing calls accept until
// connections().
SilentListener::SilentListener() { m_fd = listenOnFreePort(m_port); }

int SilentListener::connections() {
    pollfd p{m_fd, POLLIN, 0};
    // A poll with a zero timeout reports whether a connection is waiting, so draining never
    // blocks; each accepted socket stays open in m_taken and is counted for the listener's whole
    // life.
    while (m_fd >= 0 && ::poll(&p, 1, 0) == 1) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            break;
        m_taken.push_back(fd);
    }
    return int(m_taken.size());
}

SilentListener::~SilentListener() {
    for (const int fd : m_taken)
        close(fd);
    if (m_fd >= 0)
        close(m_fd);
}

// The port was bound and released, so nothing listens on it now, though any process may take it
// later; the result is 0 when no socket could be made.
int closedPort() {
    int port = 0;
    const int fd = listenOnFreePort(port);
    if (fd >= 0)
        close(fd);
    return port;
}

}  // namespace hmtest
