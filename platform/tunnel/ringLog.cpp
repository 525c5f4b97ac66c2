/*
 * Keeps a fixed-size, memory-mapped log file that several processes can write at once. open finds
 * or makes the file through an opened folder descriptor and never follows what else sits under the
 * name. It lays out the header under an exclusive flock and maps the whole file shared. writeLine
 * claims a slot by atomically bumping a counter in the mapped header. readRingLog rebuilds
 * oldest-first order from that counter and each slot's stamp.
 */
#include "ringLog.h"

#include "tunnelContract.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirel::tunnel {

namespace {
// Header fields: magic at 0, version at 8, slot count at 12, slot size at 16, and the next-slot
// counter at 24. Each slot's text follows its 8-byte stamp, hence textSize.
constexpr char magic[8] = {'M', 'R', 'L', 'R', 'I', 'N', 'G', '1'};
constexpr std::uint32_t version = 1;
constexpr std::size_t nextOffset = 24;
constexpr std::size_t textSize = RingLog::slotSize - 8;

template <typename T>
T loadLe(const unsigned char *p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// The size must be exactly fileSize and every header field must match; any mismatch makes open
// start the file afresh.
bool headerValid(const unsigned char *p, qint64 size)
{
    return size == RingLog::fileSize && std::memcmp(p, magic, 8) == 0 && loadLe<std::uint32_t>(p + 8) == version
           && loadLe<std::uint32_t>(p + 12) == RingLog::slotCount && loadLe<std::uint32_t>(p + 16) == RingLog::slotSize;
}

std::runtime_error sysError(const char *what, const QString &path)
{
    return std::runtime_error(
        QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(errno))).toStdString());
}

// Moves a folder that is not empty out of the log's way, under a name of its
// own in the same folder, left to its owner: emptying a tree that a user
// controls would mean walking it as root while the user changes it.
bool moveAside(int dir, const QByteArray &name, QString *movedTo)
{
    // Each try uses a fresh random suffix. RENAME_NOREPLACE fails with EEXIST rather than
    // overwrite an entry, so only that error earns another try.
    for (int tries = 0; tries < 8; ++tries) {
        const QByteArray aside =
            name + ".moved-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        if (::renameat2(dir, name.constData(), dir, aside.constData(), RENAME_NOREPLACE) == 0) {
            *movedTo = QFile::decodeName(aside);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// The log's file in the folder opened as dir, opened for writing. The folder
// may be shared with the users who write configurations, and anything of
// theirs under the name is taken away without being followed or opened and
// the file made anew, so that nobody can keep the service from logging; what
// was there goes into *replaced.
int openOwn(int dir, const QByteArray &name, const QString &path, QString *replaced)
{
    // A few rounds in case the name changes between a look and what follows.
    for (int round = 0; round < 8; ++round) {
        struct stat st {};
        if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                throw sysError("stat", path);
            // O_EXCL fails if anything appeared since the look, and EEXIST then starts a new round
            // instead of opening it.
            const int fd = ::openat(dir, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                    0600);
            if (fd >= 0)
                return fd;
            if (errno == EEXIST)
                continue;
            throw sysError("create", path);
        }
        const QString why = whyNotOwnFile(st);
        if (why.isEmpty()) {
            const int fd = ::openat(dir, name.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) {
                // The name became a link (ELOOP) or vanished (ENOENT) since the look, so the round
                // is repeated.
                if (errno == ENOENT || errno == ELOOP)
                    continue;
                throw sysError("open", path);
            }
            struct stat got {};
            // The descriptor is kept only if it is the very inode that was checked and still
            // passes whyNotOwnFile; otherwise the round is repeated.
            if (::fstat(fd, &got) == 0 && got.st_dev == st.st_dev && got.st_ino == st.st_ino
                && whyNotOwnFile(got).isEmpty())
                return fd;
            ::close(fd);
            continue;
        }
        QString movedTo;
        // A folder is removed, or moved aside when it is not empty; anything else is unlinked.
        // ENOENT means the entry is already gone, which is accepted.
        const bool removed = S_ISDIR(st.st_mode)
                                 ? ::unlinkat(dir, name.constData(), AT_REMOVEDIR) == 0
                                       || ((errno == ENOTEMPTY || errno == EEXIST) && moveAside(dir, name, &movedTo))
                                 : ::unlinkat(dir, name.constData(), 0) == 0;
        if (!removed && errno != ENOENT)
            throw std::runtime_error(QStringLiteral("open %1: it is %2 and cannot be removed: %3")
                                         .arg(path, why, QString::fromLocal8Bit(std::strerror(errno)))
                                         .toStdString());
        *replaced = movedTo.isEmpty() ? why : QStringLiteral("%1, moved aside to %2").arg(why, movedTo);
    }
    throw std::runtime_error(QStringLiteral("open %1: it kept changing").arg(path).toStdString());
}
} // namespace

std::unique_ptr<RingLog> RingLog::open(const QString &path)
{
    const QFileInfo info(path);
    const QString folderPath = info.absolutePath();
    const QByteArray name = QFile::encodeName(info.fileName());
    struct Folder {
        int fd;
        ~Folder()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } dir{::open(QFile::encodeName(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0)
        throw sysError("open", folderPath);
    QString replaced;
    // Every later lookup goes through dir.fd, so all of them stay within the same folder.
    const int fd = openOwn(dir.fd, name, path, &replaced);
    struct stat st {};
    // The mode is forced to 0600 only when it differs. This failure and the later ones close fd
    // before throwing.
    if (::fstat(fd, &st) != 0 || ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
        const auto e = sysError("chmod", path);
        ::close(fd);
        throw e;
    }
    // Several tunnels' services may share one root: make and check the layout under a lock.
    ::flock(fd, LOCK_EX);
    if (::fstat(fd, &st) != 0) {
        const auto e = sysError("stat", path);
        ::close(fd);
        throw e;
    }
    bool fresh = st.st_size != fileSize;
    if (!fresh) {
        unsigned char head[headerSize];
        fresh = ::pread(fd, head, headerSize, 0) != ssize_t(headerSize) || !headerValid(head, st.st_size);
    }
    // Truncating to 0 first drops the old content, so growing back to fileSize gives zeros: every
    // slot stamp is 0 (empty) and the counter is 0.
    if (fresh && (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, fileSize) != 0)) {
        const auto e = sysError("truncate", path);
        ::close(fd);
        throw e;
    }
    void *map = ::mmap(nullptr, size_t(fileSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        const auto e = sysError("mmap", path);
        ::close(fd);
        throw e;
    }
    auto *p = static_cast<unsigned char *>(map);
    // Only a fresh file gets a header; a valid one keeps its counter and lines. The header is
    // written before the unlock, so the next opener sees it complete.
    if (fresh) {
        std::memcpy(p, magic, 8);
        const std::uint32_t fields[3] = {version, slotCount, slotSize};
        std::memcpy(p + 8, fields, sizeof(fields));
    }
    ::flock(fd, LOCK_UN);
    auto log = std::unique_ptr<RingLog>(new RingLog(path, fd, p));
    log->m_replaced = replaced;
    return log;
}

RingLog::RingLog(QString path, int fd, unsigned char *map) : m_path(std::move(path)), m_fd(fd), m_map(map) {}

RingLog::~RingLog()
{
    ::munmap(m_map, size_t(fileSize));
    ::close(m_fd);
}

void RingLog::setTunnelName(const QString &name)
{
    std::lock_guard lock(m_prefixMutex);
    m_prefix = "[TUN] [" + name.toUtf8() + "] ";
}

void RingLog::log(const QString &text)
{
    // The prefix is copied once under the lock, so all lines of one call carry the same prefix.
    QByteArray prefix;
    {
        std::lock_guard lock(m_prefixMutex);
        prefix = m_prefix;
    }
    // Text "a", CR, LF, "b", LF writes three slots: "a", "b" and an empty line, because split
    // keeps empty parts.
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        QString l = line;
        if (l.endsWith(QLatin1Char('\r')))
            l.chop(1);
        writeLine(prefix + l.toUtf8());
    }
}

void RingLog::writeLine(const QByteArray &line)
{
    auto *next = reinterpret_cast<std::uint64_t *>(m_map + nextOffset);
    // The counter lives in the shared mapping, so writers in all processes draw distinct values.
    // The slot index is the value modulo slotCount, so the oldest line is overwritten.
    const std::uint64_t index = __atomic_fetch_add(next, 1, __ATOMIC_ACQ_REL) % slotCount;
    unsigned char *slot = m_map + headerSize + index * slotSize;
    auto *stamp = reinterpret_cast<std::int64_t *>(slot);
    // The stamp is 0 while the text is rewritten, so a write cut short leaves an empty slot rather
    // than a half-filled one.
    __atomic_store_n(stamp, std::int64_t(0), __ATOMIC_RELEASE);
    // Cut at a character boundary so that a long line stays valid UTF-8.
    qsizetype n = std::min<qsizetype>(line.size(), textSize - 1);
    while (n > 0 && n < line.size() && (uchar(line[n]) & 0xC0) == 0x80)
        --n;
    std::memcpy(slot + 8, line.constData(), size_t(n));
    std::memset(slot + 8 + n, 0, textSize - size_t(n));
    std::int64_t now = QDateTime::currentMSecsSinceEpoch() * 1000000;
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) == 0)
        now = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    // A non-positive time is raised to 1, so a written slot never reads as empty.
    if (now <= 0)
        now = 1;
    __atomic_store_n(stamp, now, __ATOMIC_RELEASE);
}

std::vector<RingLine> readRingLog(const QByteArray &bytes)
{
    std::vector<RingLine> out;
    // The file size is not checked here: a short file yields only its whole slots.
    if (bytes.size() < qsizetype(RingLog::headerSize))
        return out;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    if (std::memcmp(p, magic, 8) != 0 || loadLe<std::uint32_t>(p + 8) != version
        || loadLe<std::uint32_t>(p + 12) != RingLog::slotCount || loadLe<std::uint32_t>(p + 16) != RingLog::slotSize)
        return out;
    const std::uint64_t next = loadLe<std::uint64_t>(p + nextOffset);
    struct Item {
        std::int64_t time;
        std::uint64_t age; // slots written since this one
        RingLine line;
    };
    std::vector<Item> items;
    for (std::uint32_t i = 0; i < RingLog::slotCount; ++i) {
        const qsizetype off = qsizetype(RingLog::headerSize) + qsizetype(i) * RingLog::slotSize;
        if (off + qsizetype(RingLog::slotSize) > bytes.size())
            break;
        const std::int64_t t = loadLe<std::int64_t>(p + off);
        if (t <= 0)
            continue;
        const char *text = reinterpret_cast<const char *>(p + off + 8);
        const qsizetype len = qsizetype(strnlen(text, textSize));
        // Age counts the slots written after this one. With next = 5, slot 4 (last written) has
        // age 0 and slot 5 has age 2047, the oldest.
        const std::uint64_t age = (next % RingLog::slotCount + RingLog::slotCount - i - 1) % RingLog::slotCount;
        items.push_back({t, age, {t, QString::fromUtf8(text, len)}});
    }
    // Writing order first (the counter), time only to break what it cannot tell.
    std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
        if (a.age != b.age)
            return a.age > b.age;
        return a.time < b.time;
    });
    out.reserve(items.size());
    for (Item &it : items)
        out.push_back(std::move(it.line));
    return out;
}

QString formatRingLine(const RingLine &line)
{
    // Example: timeNs 1500000123456789 shows millisecond 1500000123456 in local time, then
    // ".123456".
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(line.timeNs / 1000000);
    const qint64 micros = (line.timeNs / 1000) % 1000000;
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(".%1: ").arg(micros, 6, 10, QLatin1Char('0'))
           + line.text;
}

} // namespace mirel::tunnel
