#pragma once
// Runs the current test case again in a new process of this test program as
// another (unprivileged) user: for cases that must not run as root, such as
// the browser engine with its sandbox, which a forked child (users.h) of a
// process that has started the engine's threads cannot run. Root only.

#include "netns.h"

#include <QString>

#include <sys/types.h>

namespace mirel::test {

struct UserRun {
    ProcResult process;
    QString notRun;   // non-empty: why the case could not run as that user at all
    bool skipped = false; // the case ran and skipped itself
    bool passed = false;  // the case ran and passed
};

// The process gets a home, runtime and temporary folder of its own, owned by
// uid (removed afterwards), no supplementary groups and the environment of
// this process without what points into root's folders.
UserRun rerunCurrentTestAs(uid_t uid, gid_t gid, int timeoutMs = 120000);

} // namespace mirel::test
