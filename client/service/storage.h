#pragma once
// JSON values in the per-user preferences store. Writes change the store's
// in-memory copy at once; its flush to disk is not waited for.

#include "json/jsonMap.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

class QSettings;

namespace mirel {

class Storage {
public:
    // The decoded value, or nothing when the key is missing or undecodable.
    static std::optional<QJsonValue> getData(const QString &key);
    // Writes the compact JSON text of value ("tokeninfo" protected). False when
    // nothing was written: a "tokeninfo" that cannot be protected is not stored.
    static bool setData(const QString &key, const QJsonValue &value);
    // An object in its members' order (a record as received, say).
    static bool setData(const QString &key, const JsonMap &value);
    static bool setData(const QString &key, const QJsonObject &value) { return setData(key, QJsonValue(value)); }
    static void removeData(const QString &key);
    // Replace a value: remove the key, then set it.
    static void replaceData(const QString &key, const QJsonValue &value);

    // The preferences store itself; the direct entries of storageKeys.h are
    // read and written through it.
    static QSettings &store();

private:
    static bool writeText(const QString &key, const QByteArray &text);
};

} // namespace mirel
