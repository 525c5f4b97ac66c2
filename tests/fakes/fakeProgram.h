#pragma once
// What the fakes that run as programs of their own (for the demo and the
// end-to-end tests) have in common: they end with whoever started them, stop
// on SIGTERM and SIGINT, and log one time-stamped line per event.

#include <QString>

namespace mirel::test {

// Asks for SIGTERM when the parent dies; false when it already has (the
// program should then end at once).
bool endWithParent();
// Quits the application's event loop on SIGTERM or SIGINT, saying so; call
// once the QCoreApplication exists. False when the signals cannot be caught.
bool quitOnSignals();
// One line on standard output, flushed, with the local time in front.
void say(const QString &line);

} // namespace mirel::test
