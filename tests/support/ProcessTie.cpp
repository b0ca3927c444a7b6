#include "tests/support/ProcessTie.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

namespace hmtest {

namespace {

// Reads one message from `channel`: its length (0 at the channel's end, -1 on an error) and in
// *handle the descriptor it carried, or -1.
ssize_t receive(int channel, int* handle) {
    *handle = -1;
    char byte;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(channel, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    const cmsghdr* header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
        std::memcpy(handle, CMSG_DATA(header), sizeof *handle);
    return got;
}

// The watcher's life: takes the program's pidfd from `channel`, then ends when the program does,
// or kills it when a message without a handle comes or the channel ends (every copy of the test's
// end is closed: the test process is gone). Only system calls: it was forked from a process
// whose other threads may hold locks.
[[noreturn]] void watch(int channel) {
    // A signal to the test's process group does not end the watcher before its program.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        ::signal(signal, SIG_IGN);
    int program = -1;
    for (;;) {
        pollfd fds[2] = {{channel, POLLIN, 0}, {program, POLLIN, 0}};
        if (::poll(fds, program >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            ::_exit(1);
        }
        if (fds[1].revents)
            ::_exit(0);  // the program has ended
        int handle = -1;
        const ssize_t got = receive(channel, &handle);
        if (handle >= 0) {
            if (program < 0)
                program = handle;
            else
                ::close(handle);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (program >= 0)
            ::syscall(SYS_pidfd_send_signal, program, SIGKILL, nullptr, 0);
        ::_exit(0);
    }
}

}  // namespace

ProcessTie::ProcessTie() {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
        return;
    const pid_t watcher = ::fork();
    if (watcher == 0) {
        // Nothing else of the test's held open: a pipe end kept here would keep its reader waiting.
        const int kept = ::dup2(channel[1], 0);
        ::close_range(1, ~0U, 0);
        watch(kept);
    }
    ::close(channel[1]);
    if (watcher < 0) {
        ::close(channel[0]);
        return;
    }
    m_channel = channel[0];
    m_watcher = watcher;
}

ProcessTie::~ProcessTie() {
    if (m_channel >= 0) {
        (void)!::send(m_channel, "", 1, MSG_NOSIGNAL);
        ::close(m_channel);
    }
    if (m_watcher > 0)
        while (::waitpid(m_watcher, nullptr, 0) < 0 && errno == EINTR) {
        }
}

void ProcessTie::handOver() const noexcept {
    const int self = int(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (self < 0)
        return;
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &self, sizeof self);
    (void)!::sendmsg(m_channel, &message, MSG_NOSIGNAL);
    ::close(self);
}

}  // namespace hmtest
