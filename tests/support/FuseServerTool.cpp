// hmfuse: serves a small tree over FUSE until SIGTERM or SIGINT, for trying the program by hand
// on a slow, half-dead or stopped mount.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/FuseServer.h"

namespace {

// The tree described here is built in main; b.txt's 1 MiB is 1 << 20.
constexpr const char* kUsage =
    "usage: hmfuse MOUNTPOINT [--delay MS] [--chunk N] [--withhold OP:PATH]... [--fail-after MS:ERRNO]\n"
    "              [--stop-after MS] [--folders N]\n"
    "Serves a/, a/sub/, a/f1..a/f20 and b.txt (1 MiB) until SIGTERM or SIGINT, then unmounts.\n"
    "--folders N adds N empty subfolders a/d1..a/dN.\n"
    "OP: lookup getattr opendir readdir open read statfs readlink any; PATH relative, \"\" the root, * any.\n";

// Maps the OP part of --withhold to FuseOp; names must match exactly.
const std::pair<const char*, hmtest::FuseOp> kOps[] = {
    {"lookup", hmtest::FuseOp::Lookup},   {"getattr", hmtest::FuseOp::Getattr}, {"opendir", hmtest::FuseOp::Opendir},
    {"readdir", hmtest::FuseOp::Readdir}, {"open", hmtest::FuseOp::Open},       {"read", hmtest::FuseOp::Read},
    {"statfs", hmtest::FuseOp::Statfs},   {"readlink", hmtest::FuseOp::Readlink}, {"any", hmtest::FuseOp::Any},
};

// Accepts only non-empty, fully decimal, non-negative text: "12ms" fails on the trailing letters
// and "-5" on its sign.
bool number(const std::string& text, long& value) {
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && value >= 0;
}

// Status 2 for bad usage, apart from the 1 a failed mount gives.
int usage(const std::string& problem) {
    std::fprintf(stderr, "hmfuse: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // An argument starting with '-' is taken as an option given without a mount point.
    if (argc < 2 || argv[1][0] == '-')
        return usage("a mount point is needed");
    std::vector<hmtest::FuseEntry> tree = {{"a/sub", hmtest::FuseEntry::Kind::Folder},
                                           {"b.txt", hmtest::FuseEntry::Kind::File, 1 << 20}};
    for (int i = 1; i <= 20; ++i)
        tree.push_back({"a/f" + std::to_string(i), hmtest::FuseEntry::Kind::File, 1000u * i});
    // The tree is fixed once the server exists, so --folders is read first.
    for (int i = 2; i + 1 < argc; i += 2) {
        long n = 0;
        // A first pass over option and value pairs that only acts on --folders; "--folders 3" adds
        // a/d1 to a/d3. Every other pair, valid or not, is left to the second pass.
        if (std::string(argv[i]) == "--folders" && number(argv[i + 1], n)) {
            for (long k = 1; k <= n; ++k)
                tree.push_back({"a/d" + std::to_string(k), hmtest::FuseEntry::Kind::Folder});
        }
    }
    hmtest::FuseServer server(tree);
    // -1 means unset. --fail-after and --stop-after parse straight into these through number() and
    // act only after mounting; their branches below have nothing else to do.
    long failAfter = -1, failErrno = 0, stopAfter = -1;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        // Every option takes exactly one value.
        if (i + 1 >= argc)
            return usage(option + " needs a value");
        const std::string value = argv[++i];
        long n = 0;
        // Splits OP:PATH and MS:ERRNO; PATH may be empty (the root) or "*".
        const std::size_t colon = value.find(':');
        if (option == "--delay" && number(value, n)) {
            server.setAnswerDelay(std::chrono::milliseconds(n));
        } else if (option == "--chunk" && number(value, n)) {
            server.setReaddirChunk(static_cast<int>(n));
        } else if (option == "--withhold" && colon != std::string::npos) {
            const std::string op = value.substr(0, colon);
            const auto* found = std::find_if(std::begin(kOps), std::end(kOps), [&](const auto& p) { return op == p.first; });
            if (found == std::end(kOps))
                return usage("unknown request " + op);
            server.addRule({found->second, value.substr(colon + 1), hmtest::FuseAction::Withhold});
        } else if (option == "--fail-after" && colon != std::string::npos && number(value.substr(0, colon), failAfter) &&
                   number(value.substr(colon + 1), failErrno) && failErrno > 0) {
        } else if (option == "--stop-after" && number(value, stopAfter)) {
        } else if (option == "--folders" && number(value, n)) {
        } else {
            // Reached by unknown options and by known options whose value fails to parse.
            return usage("bad option " + option + " " + value);
        }
    }
    // The signals are taken here, not by a handler: the server's threads must not see them.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    // Threads created after this inherit the blocked mask, so SIGTERM and SIGINT stay pending for
    // sigtimedwait or sigwait below.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    if (!server.mount(argv[1])) {
        std::fprintf(stderr, "hmfuse: %s\n", server.error().c_str());
        return 1;
    }
    // Armed after mounting, so the delay counts from the moment the mount is served.
    if (failAfter >= 0)
        server.failWithheldAfter(std::chrono::milliseconds(failAfter), static_cast<int>(failErrno));
    std::fprintf(stderr, "hmfuse: serving %s\n", argv[1]);
    if (stopAfter >= 0) {
        // Milliseconds split into seconds and nanoseconds: 1500 gives {1, 500000000}.
        const timespec wait{stopAfter / 1000, (stopAfter % 1000) * 1000000};
        // -1 means no signal came in time, so reading stops; a signal before then ends the program
        // at once.
        if (sigtimedwait(&ending, nullptr, &wait) < 0) {
            server.stopReading();
            std::fprintf(stderr, "hmfuse: stopped reading requests\n");
        } else {
            // Returning destroys the server, whose destructor aborts the connection and detaches
            // the mount.
            return 0;
        }
    }
    int signal = 0;
    // Blocks until SIGTERM or SIGINT is pending, even once reading has stopped.
    sigwait(&ending, &signal);
    std::fprintf(stderr, "hmfuse: %s; unmounting\n", strsignal(signal));
    return 0;
}
