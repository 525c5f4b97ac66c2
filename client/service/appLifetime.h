#pragma once

class QObject;

namespace mirel {

// Gives object to the application object and deletes it among the first
// things the application object does when it goes (its post routines), while
// the application still stands: a network manager's thread that delivers an
// event into an application half destroyed crashes the process at exit.
void endWithApplication(QObject *object);

} // namespace mirel
