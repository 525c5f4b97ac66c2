#pragma once
// Desktop notifications through the freedesktop Notifications service on the
// session bus. Title "Mirel", the message as body, a new notification each
// time, with sound. Without a bus or a service nothing happens.

#include <QDBusConnection>
#include <QString>
#include <QCoroTask>

namespace mirel {

class Notifications {
public:
    // Application name of every notification ("Mirel" at start-up).
    static QCoro::Task<void> setup(QString appName);
    static void show(const QString &body);

    // The bus the notifications go to (the session bus unless replaced; tests).
    static void useBus(const QDBusConnection &bus);
};

} // namespace mirel
