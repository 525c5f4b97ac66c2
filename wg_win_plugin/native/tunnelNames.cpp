/*
 * Checks tunnel names and derives a tunnel's service name and configuration file name from it. It
 * also maps service states to stage codes, in the same way as stageCodes.cpp.
 */
#include "tunnelNames.h"

#include <QRegularExpression>

namespace mirel::wgnative {

namespace {
bool isReservedDeviceName(const QString &name)
{
    // The pattern is anchored and case-insensitive, so "nul" and "Com3" are reserved but "com10"
    // and "conx" are not.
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
    // Only the part before the last dot is checked again. So "nul.conf" is refused because of
    // "nul", while "con.x.y" passes because "con.x" is not reserved.
    return dot < 0 || !isReservedDeviceName(name.left(dot));
}

QString serviceNameFor(const QString &tunnel)
{
    return QStringLiteral("MIREL$") + tunnel;
}

QString configFileNameFor(const QString &tunnel)
{
    return tunnel + QStringLiteral(".conf.dpapi");
}

QString stageCodeFor(scm::State state)
{
    switch (state) {
    case scm::State::StartPending: return QStringLiteral("connecting");
    case scm::State::Running: return QStringLiteral("connected");
    case scm::State::StopPending: return QStringLiteral("disconnecting");
    case scm::State::Stopped: break;
    }
    return QStringLiteral("disconnected");
}

} // namespace mirel::wgnative
