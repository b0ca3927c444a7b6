#include "tests/support/XServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

extern char** environ;

namespace hmtest {

namespace {

// Reads exactly `size` bytes; false at the end of the stream or on an error.
bool readAll(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

XServer::XServer(const std::string& screen) {
    int numberFd = -1;
    if (!start(screen, numberFd))
        return;
    // The server writes its display number once it listens; the read ends with its line, or
    // with the end of the pipe when it exits instead.
    std::string number;
    char c;
    while (readAll(numberFd, &c, 1) && c != '\n')
        number += c;
    ::close(numberFd);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        m_error = "Xvfb did not start (no display number)";
        return;
    }
    m_display = ":" + number;
    connect();
}

XServer::~XServer() {
    if (m_connection >= 0)
        ::close(m_connection);
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool XServer::start(const std::string& screen, int& numberFd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // The server's end goes to its descriptor 3; a pipe end that is 3 already would lose
    // nothing to the dup but keep its close-on-exec flag, so it is moved first.
    int serverEnd = fds[1];
    if (serverEnd == 3) {
        serverEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 4);
        ::close(fds[1]);
    }
    const std::string geometry = screen + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", geometry, "-nolisten", "tcp",
                                     "-noreset"};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, serverEnd, 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(serverEnd);
    if (spawned != 0) {
        m_pid = -1;
        ::close(fds[0]);
        m_error = std::string("Xvfb: ") + std::strerror(spawned);
        return false;
    }
    numberFd = fds[0];
    return true;
}

bool XServer::connect() {
    const std::string path = "/tmp/.X11-unix/X" + m_display.substr(1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        m_error = "could not connect to " + path + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // The connection setup of the X protocol, little-endian, version 11.0, no authorization;
    // the server's reply says whether it took the client.
    const uint8_t setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t reply[8];
    if (::write(fd, setup, sizeof setup) != ssize_t(sizeof setup) || !readAll(fd, reply, sizeof reply)) {
        m_error = "the display " + m_display + " closed the connection";
        ::close(fd);
        return false;
    }
    if (reply[0] != 1) {
        m_error = "the display " + m_display + " refused the connection";
        ::close(fd);
        return false;
    }
    // The rest of the reply (its length in 4-byte units) is read so that nothing waits unread.
    std::vector<char> rest(size_t(reply[6] | reply[7] << 8) * 4);
    if (!readAll(fd, rest.data(), rest.size())) {
        m_error = "the display " + m_display + " closed the connection";
        ::close(fd);
        return false;
    }
    m_connection = fd;
    return true;
}

}  // namespace hmtest
