#include "storage.h"

#include "dpapi.h"
#include "jsonText.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QSettings>

#include <memory>

namespace mirel {

namespace {

const QString kTokenKey = QStringLiteral("tokeninfo");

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

} // namespace

QSettings &Storage::store()
{
    // Made at first use, so the application's names are set by then. Owned by
    // the application object, so the last writes are flushed while it exits
    // rather than at static destruction, when its folders may be gone.
    static QPointer<QSettings> settings;
    if (!settings)
        settings = new QSettings(QSettings::IniFormat, QSettings::UserScope, orgName(), appName(),
                                 QCoreApplication::instance());
    return *settings;
}

std::optional<QJsonValue> Storage::getData(const QString &key)
{
    const QVariant v = store().value(key);
    if (!v.isValid() || v.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString text = v.toString();
    if (key == kTokenKey)
        return readToken(text);
    return jsonText::decode(text.toUtf8());
}

void Storage::setData(const QString &key, const QJsonValue &value)
{
    writeText(key, jsonText::encode(value));
}

void Storage::setData(const QString &key, const JsonMap &value)
{
    writeText(key, value.toJson());
}

void Storage::writeText(const QString &key, const QByteArray &text)
{
    if (key == kTokenKey) {
        QByteArray blob;
        try {
            blob = dpapi::protect(text, kTokenKey, dpapi::Scope::CurrentUser);
        } catch (const dpapi::Error &e) {
            // The token is never stored in the clear; without protection it is not stored.
            qWarning() << "tokeninfo not stored:" << e.what();
            return;
        }
        store().setValue(key, QString::fromLatin1(blob.toBase64()));
        return;
    }
    store().setValue(key, QString::fromUtf8(text));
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
