/*
 * runAs forks, the child drops to the given credentials through becomeUser and runs work, and
 * work's string comes back over a pipe; the parent turns each failure on the way into a message
 * instead. TrustedFolder copies files into a fresh folder under /var/lib and sets m_valid only
 * when every copy and permission change succeeded.
 */
#include "users.h"

#include <QFile>
#include <QFileInfo>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace mirel::test {

void becomeUser(const Credentials &who)
{
    // Groups and gid change first, while the process is still root; after setresuid it could no
    // longer change them.
    const std::vector<gid_t> groups(who.groups.begin(), who.groups.end());
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0
        || ::setresuid(who.uid, who.uid, who.uid) != 0)
        ::_exit(126);
}

QString runAs(const Credentials &who, const std::function<QString()> &work)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return QStringLiteral("no pipe");
    const pid_t child = ::fork();
    if (child < 0)
        return QStringLiteral("no fork");
    if (child == 0) {
        ::close(fds[0]);
        becomeUser(who);
        const QByteArray out = work().toUtf8();
        ::_exit(::write(fds[1], out.constData(), size_t(out.size())) == out.size() ? 0 : 127);
    }
    ::close(fds[1]);
    QByteArray out;
    char chunk[4096];
    // Reads until end of file, which comes when the child's write end closes at its exit; the
    // parent closed its own copy above, or this would never end.
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
        out.append(chunk, n);
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return QStringLiteral("the child did not end normally");
    if (WEXITSTATUS(status) != 0)
        return QStringLiteral("the child ended with %1").arg(WEXITSTATUS(status));
    return QString::fromUtf8(out);
}

TrustedFolder::TrustedFolder(const QStringList &files) : m_dir(QStringLiteral("/var/lib/mirel-test-XXXXXX"))
{
    if (!m_dir.isValid())
        return;
    QFile::setPermissions(m_dir.path(), QFile::Permissions(0x7755));
    for (const QString &f : files) {
        const QString to = file(QFileInfo(f).fileName());
        if (!QFile::copy(f, to) || !QFile::setPermissions(to, QFile::Permissions(0x7755)))
            return;
    }
    m_valid = true;
}

} // namespace mirel::test
