#include "tunnelRights.h"

#include "dpapi.h"
#include "tunnelContract.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirel::scm {

namespace {

QString sysText() { return QString::fromLocal8Bit(std::strerror(errno)); }

QString modeText(mode_t mode) { return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0')); }

// Root's and closed to writers other than root.
std::optional<QString> unsafe(const struct stat &st, const QString &what, const QString &path)
{
    if (st.st_uid != 0)
        return QStringLiteral("%1 %2 is owned by uid %3, not root").arg(what, path).arg(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("%1 %2 may be written by its group or others (mode %3)")
            .arg(what, path, modeText(st.st_mode));
    return std::nullopt;
}

} // namespace

QStringList TunnelRights::commandLine(const QString &tunnel) const
{
    return {program, QStringLiteral("-service"), QStringLiteral("-config-file"),
            folder + QLatin1Char('/') + tunnel::protectedConfigFileName(tunnel)};
}

bool TunnelRights::covers(const ServiceConfig &config) const
{
    const QString prefix = QString::fromLatin1(tunnel::serviceNamePrefix);
    if (!group || !config.name.startsWith(prefix))
        return false;
    const QString tunnel = config.name.mid(prefix.size());
    // Demand start only: a tunnel that starts at boot is root's decision.
    return tunnel::isValidTunnelName(tunnel) && config.commandLine == commandLine(tunnel)
           && config.startType == StartType::Demand;
}

bool TunnelRights::isMember(gid_t primary, const QList<gid_t> &supplementary) const
{
    return group && (primary == *group || supplementary.contains(*group));
}

std::optional<QString> untrustedProgram(const QString &path)
{
    if (!QDir::isAbsolutePath(path))
        return QStringLiteral("program %1 is not an absolute path").arg(path);
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // The program itself: no link, so that what is checked is what runs.
    if (::lstat(native.constData(), &st) != 0)
        return QStringLiteral("program %1: %2").arg(path, sysText());
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("program %1 is not a regular file").arg(path);
    if (auto why = unsafe(st, QStringLiteral("program"), path))
        return why;
    // Every folder from "/" down: whoever may write one could swap what lies below.
    QString dir = QFileInfo(path).absolutePath();
    for (;;) {
        if (::stat(QFile::encodeName(dir).constData(), &st) != 0)
            return QStringLiteral("folder %1: %2").arg(dir, sysText());
        if (auto why = unsafe(st, QStringLiteral("folder"), dir))
            return why;
        if (dir == QLatin1String("/"))
            return std::nullopt;
        dir = QFileInfo(dir).absolutePath();
    }
}

bool prepareTunnelFolder(const QString &folder, gid_t group, QString *error)
{
    const QString parent = QFileInfo(folder).absolutePath();
    if (!QDir().mkpath(parent)) {
        *error = QStringLiteral("cannot create %1").arg(parent);
        return false;
    }
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot create %1: %2").arg(folder, sysText());
        return false;
    }
    // Changed through the folder opened, never through a link in its place.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("%1 is not a folder: %2").arg(folder, sysText());
        return false;
    }
    const bool done = ::fchown(fd, 0, group) == 0 && ::fchmod(fd, S_ISVTX | 0770) == 0;
    if (!done)
        *error = QStringLiteral("cannot give %1 to group %2: %3").arg(folder).arg(group).arg(sysText());
    ::close(fd);
    if (!done)
        return false;
    try {
        dpapi::shareMachineKey(group);
    } catch (const dpapi::Error &e) {
        *error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

QList<gid_t> peerGroups(int socket)
{
    std::vector<gid_t> groups(64);
    for (int tries = 0; tries < 4; ++tries) {
        socklen_t len = socklen_t(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0)
            return QList<gid_t>(groups.begin(), groups.begin() + len / sizeof(gid_t));
        if (errno != ERANGE)
            return {};
        groups.resize(len / sizeof(gid_t) + 1);
    }
    return {};
}

std::optional<gid_t> parseGroup(const QString &text)
{
    bool numeric = false;
    const uint id = text.toUInt(&numeric);
    if (numeric)
        return gid_t(id);
    if (text.isEmpty())
        return std::nullopt;
    const QByteArray name = text.toUtf8();
    if (const struct group *g = ::getgrnam(name.constData()))
        return g->gr_gid;
    return std::nullopt;
}

} // namespace mirel::scm
