#pragma once
// Signal dispositions of forked children, with system calls alone (safe
// between fork and exec in a process with threads).

#include <csignal>
#include <initializer_list>

namespace mirel::caps {

// The signals that end a process group or a pipe's writer.
inline void setEndingSignals(void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        ::sigaction(sig, &sa, nullptr);
}

// What a program expects to start with: default actions, nothing blocked.
inline void resetSignalsForExec()
{
    setEndingSignals(SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace mirel::caps
