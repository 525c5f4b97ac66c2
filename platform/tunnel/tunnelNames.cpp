/*
 * Derives tunnel names from configuration file names, checks them against an allowed character set
 * and reserved device names, and builds service names from them.
 */
#include "tunnelNames.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace mirel::tunnel {

bool isProtectedConfigPath(const QString &path) { return path.endsWith(QLatin1String(".conf.dpapi")); }

std::optional<QString> tunnelNameFromPath(const QString &path)
{
    const QString file = QFileInfo(path).fileName();
    QString name;
    // The longer suffix is tested first. A bare ".conf" leaves an empty name, which is refused
    // below.
    if (file.endsWith(QLatin1String(".conf.dpapi")))
        name = file.chopped(11);
    else if (file.endsWith(QLatin1String(".conf")))
        name = file.chopped(5);
    else
        return std::nullopt;
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

static bool isReserved(const QString &name)
{
    static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$"),
                                             QRegularExpression::CaseInsensitiveOption);
    return reserved.match(name).hasMatch();
}

bool isValidTunnelName(const QString &name)
{
    static const QRegularExpression allowed(QStringLiteral("^[a-zA-Z0-9_=+.-]{1,32}$"));
    if (!allowed.match(name).hasMatch())
        return false;
    if (isReserved(name))
        return false;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // For example "nul.txt" is refused because of "nul", while "a.b.con" passes because only "a.b"
    // is checked.
    if (dot >= 0 && isReserved(name.left(dot)))
        return false;
    return true;
}

QString serviceName(const QString &tunnelName) { return QString::fromLatin1(serviceNamePrefix) + tunnelName; }

} // namespace mirel::tunnel
