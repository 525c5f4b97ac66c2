/*
 * Implements the naming rules shared by the plugin's native half and the tunnel service. It covers
 * which tunnel names are allowed, how service and configuration file names are formed from a name
 * and read back, and whether a stat result describes a file this process may replace. The
 * functions are independent and keep no state.
 */
#include "tunnelContract.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

namespace mirel::tunnel {

namespace {
bool isReservedDeviceName(const QString &name)
{
    static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$"),
                                             QRegularExpression::CaseInsensitiveOption);
    return reserved.match(name).hasMatch();
}
} // namespace

bool isValidTunnelName(const QString &name)
{
    static const QRegularExpression allowed(QStringLiteral("^[a-zA-Z0-9_=+.-]{1,32}$"));
    if (!allowed.match(name).hasMatch() || isReservedDeviceName(name))
        return false;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Only the part before the last dot is checked: "con.a.b" passes because "con.a" is not
    // reserved, while "nul.txt" fails.
    return dot < 0 || !isReservedDeviceName(name.left(dot));
}

QString serviceName(const QString &tunnelName) { return QString::fromLatin1(serviceNamePrefix) + tunnelName; }

QString protectedConfigFileName(const QString &tunnelName)
{
    return tunnelName + QLatin1String(protectedConfigSuffix);
}

bool isProtectedConfigPath(const QString &path) { return path.endsWith(QLatin1String(protectedConfigSuffix)); }

std::optional<QString> tunnelNameFromPath(const QString &path)
{
    const QString file = QFileInfo(path).fileName();
    QString name;
    // A file named exactly ".conf" or ".conf.dpapi" leaves an empty name and gives nullopt. The
    // name found is not checked with isValidTunnelName.
    for (const char *suffix : {protectedConfigSuffix, plainConfigSuffix}) {
        if (file.endsWith(QLatin1String(suffix))) {
            name = file.chopped(qsizetype(qstrlen(suffix)));
            if (name.isEmpty())
                return std::nullopt;
            return name;
        }
    }
    return std::nullopt;
}

// Checks run in order, and the first failure names the reason: file type, then owner against the
// effective uid, then link count. A count of 2 is refused because another name would still reach
// the same file.
QString whyNotOwnFile(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("a symbolic link");
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("a FIFO");
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("not a regular file");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("a file of uid %1").arg(st.st_uid);
    if (st.st_nlink != 1)
        return QStringLiteral("a file with %1 names").arg(st.st_nlink);
    return {};
}

} // namespace mirel::tunnel
