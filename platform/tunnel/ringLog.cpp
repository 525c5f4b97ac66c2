#include "ringLog.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirel::tunnel {

namespace {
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
} // namespace

std::unique_ptr<RingLog> RingLog::open(const QString &path)
{
    // The folder may be shared with the users who write configurations: take
    // only a file of our own with no other name, never what a link leads to.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0)
        throw sysError("open", path);
    struct stat st {};
    QString refused;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        refused = QStringLiteral("not a regular file");
    else if (st.st_uid != ::geteuid())
        refused = QStringLiteral("owned by uid %1").arg(st.st_uid);
    else if (st.st_nlink != 1)
        refused = QStringLiteral("has more than one name");
    else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        refused = QStringLiteral("cannot be made private");
    if (!refused.isEmpty()) {
        ::close(fd);
        throw std::runtime_error(QStringLiteral("open %1: %2").arg(path, refused).toStdString());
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
    if (fresh) {
        std::memcpy(p, magic, 8);
        const std::uint32_t fields[3] = {version, slotCount, slotSize};
        std::memcpy(p + 8, fields, sizeof(fields));
    }
    ::flock(fd, LOCK_UN);
    return std::unique_ptr<RingLog>(new RingLog(path, fd, p));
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
    QByteArray prefix;
    {
        std::lock_guard lock(m_prefixMutex);
        prefix = m_prefix;
    }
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
    const std::uint64_t index = __atomic_fetch_add(next, 1, __ATOMIC_ACQ_REL) % slotCount;
    unsigned char *slot = m_map + headerSize + index * slotSize;
    auto *stamp = reinterpret_cast<std::int64_t *>(slot);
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
    if (now <= 0)
        now = 1;
    __atomic_store_n(stamp, now, __ATOMIC_RELEASE);
}

std::vector<RingLine> readRingLog(const QByteArray &bytes)
{
    std::vector<RingLine> out;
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
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(line.timeNs / 1000000);
    const qint64 micros = (line.timeNs / 1000) % 1000000;
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(".%1: ").arg(micros, 6, 10, QLatin1Char('0'))
           + line.text;
}

} // namespace mirel::tunnel
