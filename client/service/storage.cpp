#include "storage.h"

#include "clientLogging.h"
#include "dpapi.h"
#include "json/jsonText.h"
#include "service/storageKeys.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDebug>
#include <QPointer>
#include <QSettings>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirel {

namespace {

QString orgName()
{
    const QString org = QCoreApplication::organizationName();
    return org.isEmpty() ? QStringLiteral("Mirel") : org;
}

QString appName()
{
    const QString app = QCoreApplication::applicationName();
    return app.isEmpty() ? QStringLiteral("mirel_desktop") : app;
}

std::optional<QJsonValue> readToken(const QString &text)
{
    const QByteArray raw = text.toLatin1();
    const auto blob = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
    if (blob) {
        try {
            return jsonText::decode(dpapi::unprotect(*blob).data);
        } catch (const dpapi::Error &) {
            // fall through: an entry written before protection was used
        }
    }
    return jsonText::decode(text.toUtf8());
}

// The store holds the account's phone, e-mail, nickname and number: its
// folder and file are the user's alone, also when they were made wider before.
void keepPrivate(const QString &file)
{
    const QString folder = QFileInfo(file).absolutePath();
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

} // namespace

QSettings &Storage::store()
{
    // Made at first use, so the application's names are set by then. Owned by
    // the application object, so the last writes are flushed while it exits
    // rather than at static destruction, when its folders may be gone.
    static QPointer<QSettings> settings;
    if (!settings) {
        settings = new QSettings(QSettings::IniFormat, QSettings::UserScope, orgName(), appName(),
                                 QCoreApplication::instance());
        // Later writes replace the file with a copy of its mode.
        keepPrivate(settings->fileName());
    }
    return *settings;
}

std::optional<QJsonValue> Storage::getData(const QString &key)
{
    const QVariant v = store().value(key);
    if (!v.isValid() || v.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString text = v.toString();
    if (key == storageKeys::tokeninfo)
        return readToken(text);
    return jsonText::decode(text.toUtf8());
}

bool Storage::setData(const QString &key, const QJsonValue &value)
{
    return writeText(key, jsonText::encode(value));
}

bool Storage::setData(const QString &key, const JsonMap &value)
{
    return writeText(key, value.toJson());
}

bool Storage::writeText(const QString &key, const QByteArray &text)
{
    if (key == storageKeys::tokeninfo) {
        QByteArray blob;
        try {
            blob = dpapi::protect(text, storageKeys::tokeninfo, dpapi::Scope::CurrentUser);
        } catch (const dpapi::Error &e) {
            // The token is never stored in the clear; without protection it is not stored.
            qCWarning(lcStorage) << "tokeninfo not stored:" << e.what();
            return false;
        }
        store().setValue(key, QString::fromLatin1(blob.toBase64()));
        return true;
    }
    store().setValue(key, QString::fromUtf8(text));
    return true;
}

void Storage::removeData(const QString &key)
{
    store().remove(key);
}

void Storage::replaceData(const QString &key, const QJsonValue &value)
{
    removeData(key);
    setData(key, value);
}

} // namespace mirel
