/*
 * Turns a configuration file into a Config: readConfigBytes opens only a regular, singly linked
 * file, loadConfigFile unprotects .conf.dpapi contents and checks the stored name, and
 * parseConfigBytes tries decodings until one parses. Buffers holding configuration bytes are
 * zero-filled once used.
 */
#include "configFile.h"

#include "dpapi.h"
#include "tunnelContract.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirel::tunnel {

namespace {
QString g_root;
// Far above any tunnel's configuration.
constexpr qint64 maxConfigSize = 1 << 20;

std::optional<QString> decode(const QByteArray &bytes, QStringConverter::Encoding enc)
{
    QStringDecoder d(enc); // a leading byte-order mark is dropped
    QString s = d.decode(bytes);
    // Bytes that are malformed for the encoding give nullopt, and the caller skips that encoding.
    if (d.hasError())
        return std::nullopt;
    return s;
}
} // namespace

namespace {
// The file itself, never what a link or a second name leads to: the folder
// may be shared with the users who write configurations.
QByteArray readConfigBytes(const QString &path)
{
    const auto fail = [&path](const QString &why) {
        return std::runtime_error(QStringLiteral("open %1: %2").arg(path, why).toStdString());
    };
    // O_NOFOLLOW makes a final symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from
    // waiting on a FIFO; fstat below then refuses anything but a regular file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw fail(errno == ELOOP ? QStringLiteral("is a symbolic link") : QString::fromLocal8Bit(std::strerror(errno)));
    QFile f;
    // If QFile cannot take the descriptor it is closed here; after that, AutoCloseHandle closes it
    // when f goes away, including on the throws below.
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw fail(f.errorString());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw fail(QStringLiteral("not a regular file"));
    // A second hard link would let another name reach the same file.
    if (st.st_nlink != 1)
        throw fail(QStringLiteral("has more than one name"));
    if (st.st_size > maxConfigSize)
        throw fail(QStringLiteral("larger than %1 bytes").arg(maxConfigSize));
    return f.read(maxConfigSize + 1);
}
} // namespace

void setConfigRoot(const QString &folder) { g_root = folder; }
QString configRoot() { return g_root; }

Config parseConfigBytes(const QByteArray &bytes, const QString &name)
{
    // As read first: UTF-8 with nothing dropped.
    std::optional<ParseError> first;
    // This attempt's error is the one reported when no decoding parses.
    try {
        return parseWgQuick(QString::fromUtf8(bytes), name);
    } catch (const ParseError &e) {
        first = e;
    }
    for (const auto enc : {QStringConverter::Utf8, QStringConverter::Utf16LE, QStringConverter::Utf16BE,
                           QStringConverter::Utf32LE, QStringConverter::Utf32BE}) {
        const auto text = decode(bytes, enc);
        if (!text)
            continue;
        try {
            return parseWgQuick(*text, name);
        } catch (const ParseError &) {
        }
    }
    // first is always set here, since a successful first parse has already returned.
    throw *first;
}

Config loadConfigFile(const QString &path)
{
    const auto name = tunnelNameFromPath(path);
    if (!name)
        throw std::runtime_error("Path must end in either .conf.dpapi or .conf");
    QByteArray bytes = readConfigBytes(path);
    if (isProtectedConfigPath(path)) {
        dpapi::Unprotected plain;
        try {
            plain = dpapi::unprotect(bytes);
        } catch (const dpapi::Error &e) {
            throw std::runtime_error(e.what());
        }
        bytes.fill(0);
        // The stored description must equal the name taken from the path, so a file renamed to
        // another tunnel's name is refused.
        if (plain.description != *name) {
            plain.data.fill(0);
            throw std::runtime_error("input name does not match the stored name");
        }
        bytes = plain.data;
        plain.data.fill(0);
    }
    Config cfg = parseConfigBytes(bytes, *name);
    bytes.fill(0);
    return cfg;
}

} // namespace mirel::tunnel
