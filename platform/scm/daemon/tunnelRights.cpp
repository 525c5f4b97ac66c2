/*
 * Decides which services members of the manager group may manage: a tunnel service is one with the
 * expected name, the exact expected argv and demand start. Before such a program runs as root, its
 * path is resolved component by component as the kernel would resolve it. Every folder passed, the
 * program and its adapter library must then be root's and not writable by group or others. The
 * tunnel folder is made root's, owned by the manager group, with mode 01770, and root's ring log
 * is put inside it. Entries in that folder are removed through a descriptor, without following
 * links and within depth and count limits. Helpers read a socket peer's groups and parse a group
 * given by number or name.
 */
#include "tunnelRights.h"

#include "dpapi.h"
#include "scmLogging.h"
#include "tunnelContract.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirel::scm {

namespace {

// Reads errno, so it must be called before anything else can change it.
QString sysText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Permission bits, including setuid, setgid and sticky, in octal with a leading 0: 0644 gives
// "0644" and 01770 gives "01770".
QString modeText(mode_t mode) { return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0')); }

// Root's and closed to writers other than root.
std::optional<QString> unsafe(const struct stat &st, const QString &what, const QString &path)
{
    // The owner must be uid 0; group and others may not write, whatever the group is.
    if (st.st_uid != 0)
        return QStringLiteral("%1 %2 is owned by uid %3, not root").arg(what, path).arg(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("%1 %2 may be written by its group or others (mode %3)")
            .arg(what, path, modeText(st.st_mode));
    return std::nullopt;
}

} // namespace

// configFileOf compares against this whole list, so an extra argument or a different config path
// disqualifies the service.
QStringList TunnelRights::commandLine(const QString &tunnel) const
{
    return {program, QStringLiteral("-service"), QStringLiteral("-config-file"),
            folder + QLatin1Char('/') + tunnel::protectedConfigFileName(tunnel)};
}

bool TunnelRights::covers(const ServiceConfig &config) const
{
    // Demand start only: a tunnel that starts at boot is root's decision.
    return group && configFileOf(config) && config.startType == StartType::Demand;
}

std::optional<QString> TunnelRights::configFileOf(const ServiceConfig &config) const
{
    // The name must be the prefix followed by a valid tunnel name, and the command line must equal
    // the one built for that tunnel.
    const QString prefix = QString::fromLatin1(tunnel::serviceNamePrefix);
    if (!config.name.startsWith(prefix))
        return std::nullopt;
    const QString tunnel = config.name.mid(prefix.size());
    if (!tunnel::isValidTunnelName(tunnel) || config.commandLine != commandLine(tunnel))
        return std::nullopt;
    return tunnel::protectedConfigFileName(tunnel);
}

bool TunnelRights::isMember(gid_t primary, const QList<gid_t> &supplementary) const
{
    // False whenever no group is configured.
    return group && (primary == *group || supplementary.contains(*group));
}

namespace {

// The name the tunnel service loads its adapter library by, from its own
// (resolved) folder.
constexpr const char *kAdapterLibrary = "libmirel.so";
constexpr const char *kRingLog = "log.bin";
// Links followed on the way to the program; the kernel gives up at 40 too.
constexpr int kMaxLinks = 40;
// How deep and how large a planted folder the manager removes.
constexpr int kMaxRemoveDepth = 16;
constexpr int kMaxRemoveEntries = 4096;

QString joined(const QString &dir, const QString &name)
{
    // Keeps the root from doubling the slash: ("/", "etc") gives "/etc" and ("/etc", "x") gives
    // "/etc/x".
    return dir == QLatin1String("/") ? QLatin1Char('/') + name : dir + QLatin1Char('/') + name;
}

// Walks the folder from "/" as the kernel resolves it, following links, and
// checks every folder it passes: whoever may write one could swap what lies
// below, or the link it holds. Gives the resolved folder in *resolved.
std::optional<QString> untrustedFolders(const QString &folder, QString *resolved)
{
    struct stat st {};
    if (::lstat("/", &st) != 0)
        return QStringLiteral("folder /: %1").arg(sysText());
    if (auto why = unsafe(st, QStringLiteral("folder"), QStringLiteral("/")))
        return why;
    QString at = QStringLiteral("/");
    // Components still to visit; a link's target is put in front of the rest.
    QStringList pending = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    int links = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // Goes to the parent of the path resolved so far, which has already been checked:
            // "/usr/lib" gives "/usr", and "/" stays "/".
            at = QFileInfo(at).absolutePath(); // checked on the way down
            continue;
        }
        const QString next = joined(at, part);
        const QByteArray native = QFile::encodeName(next);
        if (::lstat(native.constData(), &st) != 0)
            return QStringLiteral("folder %1: %2").arg(next, sysText());
        if (S_ISLNK(st.st_mode)) {
            // Its folder is checked already, so only root could change it.
            if (++links > kMaxLinks)
                return QStringLiteral("folder %1: too many links").arg(folder);
            // readlink adds no NUL; a result that fills the whole buffer may be cut short, so it
            // is refused.
            QByteArray target(4096, Qt::Uninitialized);
            const ssize_t n = ::readlink(native.constData(), target.data(), size_t(target.size()));
            if (n <= 0 || n >= target.size())
                return QStringLiteral("link %1 cannot be read").arg(next);
            const QString to = QFile::decodeName(target.left(n));
            // From "/opt", a link "app" pointing to "../srv/app" makes the queue "..", "srv",
            // "app" and then the rest. A relative target resolves from the link's folder; an
            // absolute one resolves from "/".
            pending = to.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
            if (to.startsWith(QLatin1Char('/')))
                at = QStringLiteral("/");
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return QStringLiteral("%1 is not a folder").arg(next);
        if (auto why = unsafe(st, QStringLiteral("folder"), next))
            return why;
        // A component becomes the base for the next one only after it passes as a root-owned
        // folder.
        at = next;
    }
    *resolved = at;
    return std::nullopt;
}

// The file itself: no link, so that what is checked is what runs.
std::optional<QString> untrustedFile(const QString &path, const QString &what, bool mayBeMissing)
{
    // lstat, so a link in the file's place is refused rather than followed.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        if (mayBeMissing && errno == ENOENT)
            return std::nullopt;
        return QStringLiteral("%1 %2: %3").arg(what, path, sysText());
    }
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("%1 %2 is a link").arg(what, path);
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("%1 %2 is not a regular file").arg(what, path);
    return unsafe(st, what, path);
}

// Removes name in dirfd without following it: a folder with what it holds,
// as deep and as large as the limits allow.
bool removeAt(int dirfd, const QByteArray &name, int depth, int *budget)
{
    // One budget is shared across the whole recursion and counts every entry tried; once it runs
    // out, removal fails with E2BIG.
    if (--*budget < 0) {
        errno = E2BIG;
        return false;
    }
    // Tried first as a file; ENOENT counts as done. EISDIR says it is a folder, and the next step
    // tries to remove it as an empty one.
    if (::unlinkat(dirfd, name.constData(), 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR)
        return false;
    if (::unlinkat(dirfd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        return true;
    // ENOTEMPTY or EEXIST means the folder still holds entries, which must go first.
    if (errno != ENOTEMPTY && errno != EEXIST)
        return false;
    if (depth >= kMaxRemoveDepth) {
        errno = ELOOP;
        return false;
    }
    // O_NOFOLLOW: a link put in the folder's place since the tries above is refused, not entered.
    const int fd = ::openat(dirfd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (ok) {
        errno = 0;
        const dirent *e = ::readdir(dir);
        if (!e)
            break;
        const QByteArray entry(e->d_name);
        if (entry == "." || entry == "..")
            continue;
        ok = removeAt(fd, entry, depth + 1, budget);
    }
    // closedir may change errno, so the failure from the recursion is what the caller sees.
    const int saved = errno;
    ::closedir(dir);
    if (!ok) {
        errno = saved;
        return false;
    }
    // The folder is empty by now, so it can be removed.
    return ::unlinkat(dirfd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool removeEntry(int dirfd, const QString &name)
{
    // Each top-level removal gets its own kMaxRemoveEntries.
    int budget = kMaxRemoveEntries;
    return removeAt(dirfd, QFile::encodeName(name), 0, &budget);
}

// The ring log as the tunnel service takes it: root's regular file with one
// name, mode 0600. Anything else of that name goes first.
std::optional<QString> makeRingLog(int dirfd)
{
    // Three tries, since the entry can be replaced between a check and the step after it.
    for (int tries = 0; tries < 3; ++tries) {
        struct stat st {};
        if (::fstatat(dirfd, kRingLog, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // An existing file is kept only if it is regular, root's and has one link. It is
            // opened and compared by inode and device, so the mode is fixed on the very file that
            // was checked.
            if (S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) {
                const int fd = ::openat(dirfd, kRingLog, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
                struct stat opened {};
                const bool same = fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino
                                  && opened.st_dev == st.st_dev;
                const bool done = same && ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
                if (fd >= 0)
                    ::close(fd);
                if (done)
                    return std::nullopt;
                if (!same)
                    continue; // replaced meanwhile: look again
                return QStringLiteral("cannot make %1 mode 0600: %2").arg(QLatin1String(kRingLog), sysText());
            }
            // Anything else with that name goes, a folder included, within the removal limits.
            if (!removeEntry(dirfd, QString::fromLatin1(kRingLog)))
                return QStringLiteral("cannot remove the %1 found: %2").arg(QLatin1String(kRingLog), sysText());
        } else if (errno != ENOENT) {
            return QStringLiteral("%1: %2").arg(QLatin1String(kRingLog), sysText());
        }
        // O_EXCL creates a new file or fails; EEXIST means something appeared meanwhile, and the
        // loop looks again.
        const int fd = ::openat(dirfd, kRingLog, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                0600);
        if (fd >= 0) {
            const bool done = ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0600) == 0;
            ::close(fd);
            if (done)
                return std::nullopt;
            return QStringLiteral("cannot make %1 root's: %2").arg(QLatin1String(kRingLog), sysText());
        }
        if (errno != EEXIST)
            return QStringLiteral("cannot create %1: %2").arg(QLatin1String(kRingLog), sysText());
    }
    // Every try found the entry changed under it.
    return QStringLiteral("%1 keeps being replaced").arg(QLatin1String(kRingLog));
}

// The tunnel folder, opened without following a link in its place; -1 with
// errno when it cannot be.
int openTunnelFolder(const QString &folder)
{
    // With O_NOFOLLOW, a link with the folder's name makes this fail.
    return ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

std::optional<QString> untrustedProgram(const QString &path)
{
    // Only an absolute path is accepted. The file is checked under the resolved folder, and the
    // adapter library may be missing but must pass the same rule when present.
    if (!QDir::isAbsolutePath(path))
        return QStringLiteral("program %1 is not an absolute path").arg(path);
    QString folder;
    if (auto why = untrustedFolders(QFileInfo(path).absolutePath(), &folder))
        return why;
    if (auto why = untrustedFile(joined(folder, QFileInfo(path).fileName()), QStringLiteral("program"), false))
        return why;
    // Loaded as root from the program's folder: under the same rule.
    return untrustedFile(joined(folder, QString::fromLatin1(kAdapterLibrary)), QStringLiteral("adapter library"),
                         true);
}

bool prepareTunnelFolder(const QString &folder, gid_t group, QString *error)
{
    const QString parent = QFileInfo(folder).absolutePath();
    // Parents are created with default permissions and are not checked here.
    if (!QDir().mkpath(parent)) {
        *error = QStringLiteral("cannot create %1").arg(parent);
        return false;
    }
    const QByteArray native = QFile::encodeName(folder);
    // An existing folder is accepted and given the owner and mode below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot create %1: %2").arg(folder, sysText());
        return false;
    }
    // Changed through the folder opened, never through a link in its place.
    const int fd = openTunnelFolder(folder);
    if (fd < 0) {
        *error = QStringLiteral("%1 is not a folder: %2").arg(folder, sysText());
        return false;
    }
    // Root owns it, the group may use it, and the sticky bit lets only an entry's owner or root
    // remove that entry.
    const bool done = ::fchown(fd, 0, group) == 0 && ::fchmod(fd, S_ISVTX | 0770) == 0;
    if (!done)
        *error = QStringLiteral("cannot give %1 to group %2: %3").arg(folder).arg(group).arg(sysText());
    // A member could otherwise claim the name before any tunnel has run; the
    // tunnel service replaces what it does not own in any case.
    const std::optional<QString> ringLog = done ? makeRingLog(fd) : std::nullopt;
    ::close(fd);
    if (!done)
        return false;
    // A ring log that could not be made only gives a warning; the folder still counts as prepared.
    if (ringLog)
        qCWarning(lcScm).noquote() << "tunnel folder" << folder << *ringLog;
    try {
        // A dpapi::Error from sharing the machine key becomes the error message.
        dpapi::shareMachineKey(group);
    } catch (const dpapi::Error &e) {
        *error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

bool removeFromTunnelFolder(const QString &folder, const QString &name, QString *error)
{
    const int fd = openTunnelFolder(folder);
    if (fd < 0) {
        // A missing folder holds nothing to remove.
        if (errno == ENOENT)
            return true;
        *error = QStringLiteral("%1: %2").arg(folder, sysText());
        return false;
    }
    const bool done = removeEntry(fd, name);
    if (!done)
        *error = QStringLiteral("cannot remove %1: %2").arg(joined(folder, name), sysText());
    ::close(fd);
    return done;
}

bool removeUnlessOwnedBy(const QString &folder, const QString &name, uid_t uid, QString *error)
{
    const int fd = openTunnelFolder(folder);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        *error = QStringLiteral("%1: %2").arg(folder, sysText());
        return false;
    }
    struct stat st {};
    const QByteArray native = QFile::encodeName(name);
    bool done = true;
    // The entry stays only if it is a regular file owned by uid with one link; anything else is
    // removed, and a missing entry is fine.
    if (::fstatat(fd, native.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!(S_ISREG(st.st_mode) && st.st_uid == uid && st.st_nlink == 1))
            done = removeEntry(fd, name);
    } else if (errno != ENOENT) {
        done = false;
    }
    if (!done)
        *error = QStringLiteral("cannot remove %1: %2").arg(joined(folder, name), sysText());
    ::close(fd);
    return done;
}

QList<gid_t> peerGroups(int socket)
{
    // Starts with room for 64 groups. After ERANGE, len holds the size needed and the buffer grows
    // to fit. After four tries, or on any other error, the result is empty.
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
    // A number is taken as a gid directly, even if a group has that number as its name; empty text
    // gives nothing, and any other text is looked up as a group name.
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
