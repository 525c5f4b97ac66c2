#include "configFile.h"

#include "dpapi.h"
#include "tunnelContract.h"

#include <QFile>
#include <QStringDecoder>

namespace mirel::tunnel {

namespace {
QString g_root;

std::optional<QString> decode(const QByteArray &bytes, QStringConverter::Encoding enc)
{
    QStringDecoder d(enc); // a leading byte-order mark is dropped
    QString s = d.decode(bytes);
    if (d.hasError())
        return std::nullopt;
    return s;
}
} // namespace

void setConfigRoot(const QString &folder) { g_root = folder; }
QString configRoot() { return g_root; }

Config parseConfigBytes(const QByteArray &bytes, const QString &name)
{
    // As read first: UTF-8 with nothing dropped.
    std::optional<ParseError> first;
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
    throw *first;
}

Config loadConfigFile(const QString &path)
{
    const auto name = tunnelNameFromPath(path);
    if (!name)
        throw std::runtime_error("Path must end in either .conf.dpapi or .conf");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("open %1: %2").arg(path, f.errorString()).toStdString());
    QByteArray bytes = f.readAll();
    if (isProtectedConfigPath(path)) {
        dpapi::Unprotected plain;
        try {
            plain = dpapi::unprotect(bytes);
        } catch (const dpapi::Error &e) {
            throw std::runtime_error(e.what());
        }
        bytes.fill(0);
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
