// Ties a program that a test starts (a daemon kept in the foreground) to the test process: a
// watcher forked here kills the program once the test process is gone, however it ended (a
// crash, SIGKILL), or once the tie is destroyed. The program's own child hands the watcher a
// handle of itself before its exec, so no moment passes in which it could outlive the test.
#pragma once

#include <sys/types.h>

namespace hmtest {

class ProcessTie {
public:
    ProcessTie();
    // Kills the tied program if it still runs (SIGKILL) and waits for the watcher.
    ~ProcessTie();
    ProcessTie(const ProcessTie&) = delete;
    ProcessTie& operator=(const ProcessTie&) = delete;
    bool ok() const { return m_watcher > 0; }
    pid_t watcher() const { return m_watcher; }
    // Called in the program's child between fork and exec (as a QProcess child modifier):
    // tells the watcher which process to end. Async-signal-safe; once per tie.
    void handOver() const noexcept;

private:
    // This process's end of the watcher's socket: the program's pidfd comes on it; a message
    // without one, or its end, has the watcher kill the program.
    int m_channel = -1;
    pid_t m_watcher = -1;
};

}  // namespace hmtest
