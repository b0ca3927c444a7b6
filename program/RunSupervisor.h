// The windowless run in a child process, so that the program's exit code comes back once the
// outputs are written: a thread that waits in the kernel on a file server that read a request
// and never answered cannot be ended by any signal, and a process holding such a thread cannot
// end either. The parent waits for the child's report of its code, passing SIGTERM (and SIGINT,
// SIGQUIT and SIGHUP unless they came ignored) on to it and relaying what the child writes to its standard output and error through pipes
// of its own; the held child alone stays until the server answers or its mount is detached,
// holding none of the caller's descriptors, so a reader of the program's output sees its end
// when the program returns. Parent side: the main thread before Qt exists.
#pragma once

// Forks. In the child returns -1 with its standard output and error on the parent's relay
// pipes: the caller goes on with the run and hands its code to reportRunCode. In the parent
// returns the exit code: the child's own when it ends soon after its report (or without one),
// else the code it reported (at once when the child said a thread of it stays in a call that
// was given up). A child ended by a signal that was not passed on to it is a
// failure (1) named on standard error; after a passed-on signal, or a child ended by SIGPIPE
// after the parent's own output broke, the parent ends by that signal too, once the child has
// ended (a child still there after the grace is killed first). Without a child
// (no pipes or fork failed) returns -1 as well, and the run goes on in this process.
int superviseWindowlessRun();

// In the child: lets go of every descriptor it inherited but its relayed standard output and
// error (standard input becomes /dev/null), then tells the parent the run's exit code, which
// it returns. Call once the outputs are written.
int reportRunCode(int code);
