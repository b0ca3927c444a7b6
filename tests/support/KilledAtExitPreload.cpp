// Preloaded into a program under test: a process forked from the one it was loaded into is
// killed a moment into its exit, after its work is done and reported.
#include <signal.h>
#include <unistd.h>

namespace {

pid_t g_loadedInto = 0;

__attribute__((constructor)) void rememberTheProcess() { g_loadedInto = ::getpid(); }

__attribute__((destructor)) void killAForkedOne() {
    if (::getpid() == g_loadedInto)
        return;
    ::usleep(300000);  // long after its report has been read
    ::kill(::getpid(), SIGKILL);
}

}  // namespace
