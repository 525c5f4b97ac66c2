#pragma once
// DNS servers and search domains of the tunnel through resolvconf.

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

namespace mirel::tunnel {

class Dns {
public:
    // command: how to run resolvconf (program and leading arguments).
    explicit Dns(QStringList command = defaultCommand());
    ~Dns();  // removes what apply() set
    static QStringList defaultCommand();

    // Nothing is set when there are neither servers nor search domains.
    bool apply(const QString &ifname, const QList<QHostAddress> &servers, const QStringList &search, QString *error);
    void remove();
    // The command that removes the entry of ifname, for a clean-up after a crash.
    QStringList removalCommand(const QString &ifname) const;

private:
    QStringList m_command;
    QString m_record;
};

} // namespace mirel::tunnel
