// The service database: one JSON file of the services' configurations.
#include "daemonShared.h"
#include "scmLogging.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

namespace mirel::scm {

bool ScmDaemon::load(QString *error)
{
    QFile f(m_opt.databasePath + QStringLiteral("/services.json"));
    if (!f.exists())
        return true;
    if (!f.open(QIODevice::ReadOnly)) {
        *error = f.errorString();
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject()) {
        *error = QStringLiteral("database file is damaged");
        return false;
    }
    for (const QJsonValue &v : doc.object().value("services").toArray()) {
        auto svc = std::make_unique<Service>();
        svc->config = ServiceConfig::fromJson(v.toObject());
        if (!validName(svc->config.name))
            continue;
        if (const QJsonValue owner = v.toObject().value("owner"); owner.isDouble())
            svc->owner = uid_t(owner.toDouble());
        const QString key = keyOf(svc->config.name);
        m_services[key] = std::move(svc);
    }
    return true;
}

bool ScmDaemon::save()
{
    // A service marked for deletion is gone from the file at once: it ends
    // when its process does, and a restarted manager must not bring it back.
    QJsonArray arr;
    for (const auto &[key, svc] : m_services)
        if (!svc->markedForDelete) {
            QJsonObject entry = svc->config.toJson();
            if (svc->owner)
                entry.insert("owner", double(*svc->owner));
            arr.append(entry);
        }
    QSaveFile f(m_opt.databasePath + QStringLiteral("/services.json"));
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QJsonDocument(QJsonObject{{"services", arr}}).toJson());
        if (f.commit())
            return true;
    }
    qCWarning(lcScm).noquote() << "cannot write the service database:" << f.errorString();
    return false;
}

} // namespace mirel::scm
