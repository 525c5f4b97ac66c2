/*
 * Sets resolver entries for an interface by piping resolv.conf-style text to resolvconf with -a,
 * and removes them with -d. m_record holds the interface whose entry is in place, so remove() and
 * the destructor act only after a successful apply().
 */
#include "dns.h"
#include "childProcess.h"
#include "tunnelLogging.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace mirel::tunnel {

QStringList Dns::defaultCommand()
{
    // Uses the first of the two paths that is executable. Otherwise the first path is returned
    // anyway, so the failure shows up when it is run.
    for (const char *p : {"/usr/sbin/resolvconf", "/sbin/resolvconf"})
        if (QFileInfo(QString::fromLatin1(p)).isExecutable())
            return {QString::fromLatin1(p)};
    return {QStringLiteral("/usr/sbin/resolvconf")};
}

Dns::Dns(QStringList command) : m_command(std::move(command)) {}

Dns::~Dns() { remove(); }

bool Dns::apply(const QString &ifname, const QList<QHostAddress> &servers, const QStringList &search, QString *error)
{
    // Any earlier entry is removed first, so a failed apply() leaves no entry at all.
    remove();
    if (servers.isEmpty() && search.isEmpty())
        return true;
    // Search domains go into resolv.conf text: one word each, no line breaks.
    static const QRegularExpression domain(QStringLiteral("^[A-Za-z0-9_.-]{1,253}$"));
    QByteArray text;
    for (const QHostAddress &s : servers)
        text += "nameserver " + s.toString().toLatin1() + "\n";
    QStringList domains;
    for (const QString &d : search) {
        // One invalid domain fails the whole call before anything runs.
        if (!domain.match(d).hasMatch()) {
            if (error)
                *error = QStringLiteral("Invalid DNS search domain: ") + d;
            return false;
        }
        domains << d;
    }
    if (!domains.isEmpty())
        text += "search " + domains.join(' ').toLatin1() + "\n";
    QStringList output;
    const ChildResult r = runChild(m_command + QStringList{"-a", ifname, "-m", "0", "-x"}, {}, text,
                                   [&](const QString &l) { output << l; });
    // The error holds the exit code, or the reason the program did not start, followed by its
    // output joined into one line.
    if (!r.started || r.exitCode != 0) {
        if (error)
            *error = QStringLiteral("resolvconf failed (%1): %2")
                         .arg(r.started ? QString::number(r.exitCode) : r.error, output.join(' '));
        return false;
    }
    m_record = ifname;
    QStringList shown;
    for (const QHostAddress &s : servers)
        shown << s.toString();
    qCInfo(lcTunnel).noquote()
        << QStringLiteral("Set DNS servers %1 and search domains %2 on %3").arg(shown.join(", "), domains.join(", "), ifname);
    return true;
}

void Dns::remove()
{
    if (m_record.isEmpty())
        return;
    // The removal's result is ignored, and the record is cleared either way.
    runChild(removalCommand(m_record), {}, {}, {});
    m_record.clear();
}

// The same command the clean-up watch runs after a crash.
QStringList Dns::removalCommand(const QString &ifname) const
{
    return m_command + QStringList{"-d", ifname, "-f"};
}

} // namespace mirel::tunnel
