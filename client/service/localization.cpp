/*
 * Keeps one process-wide Localization that picks a supported locale, reads its JSON file into a
 * key-to-text table and announces switches. startLocale maps the saved or system locale onto zh_CN
 * or en_US; load replaces the table, sets Qt's default locale and signals only a real change;
 * followLocale reruns a callback on every such signal.
 */
#include "service/localization.h"

#include "widgets/icons.h"
#include "service/storage.h"
#include "service/storageKeys.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

namespace mirel {

namespace {

// "en_US", "en-US" and the like: language and country only.
bool sameLanguageAndCountry(const QLocale &a, const QLocale &b)
{
    return a.language() == b.language() && a.territory() == b.territory();
}
} // namespace

Localization &Localization::instance()
{
    // Allocated once and never deleted, so the signal source outlives every context connected to
    // it.
    static Localization *l = new Localization;
    return *l;
}

QStringList Localization::supportedLocales()
{
    return {QStringLiteral("zh_CN"), QStringLiteral("en_US")};
}

QString Localization::fallbackLocale()
{
    return QStringLiteral("zh_CN");
}

QString Localization::assetsFolder()
{
    return QStringLiteral(":/assets/langs");
}

QString Localization::fileFor(const QString &locale)
{
    QString name = locale;
    // The files are named with a hyphen: "en_US" gives ":/assets/langs/en-US.json".
    name.replace(QLatin1Char('_'), QLatin1Char('-'));
    return assetsFolder() + QLatin1Char('/') + name + QStringLiteral(".json");
}

QString Localization::startLocale(const std::optional<QString> &saved, const QLocale &system)
{
    // A saved text that names no language (empty, garbage) counts as no choice.
    QLocale wanted = system;
    if (saved && !saved->isEmpty()) {
        const QLocale s(*saved);
        // QLocale reports language C for text it cannot parse, so such a saved value falls back to
        // the system locale.
        if (s.language() != QLocale::C)
            wanted = s;
    }
    for (const QString &candidate : supportedLocales()) {
        // Example: a system locale en_GB matches no candidate in country and ends at zh_CN.
        if (sameLanguageAndCountry(QLocale(candidate), wanted))
            return candidate;
    }
    return fallbackLocale();
}

QCoro::Task<void> Localization::ensureInitialized()
{
    std::optional<QString> saved;
    const QVariant v = Storage::store().value(storageKeys::locale);
    if (v.isValid())
        saved = v.toString();
    load(startLocale(saved, QLocale::system()));
    co_return;
}

QCoro::Task<void> Localization::setLocale(QString locale)
{
    if (!supportedLocales().contains(locale))
        co_return;
    load(locale);
    Storage::store().setValue(storageKeys::locale, locale);
    co_return;
}

void Localization::load(const QString &locale)
{
    initAssets();
    QHash<QString, QString> texts;
    QFile file(fileFor(locale));
    // A missing or unreadable file leaves an empty table, so text() returns every key unchanged.
    if (file.open(QIODevice::ReadOnly)) {
        const QJsonObject obj = QJsonDocument::fromJson(file.readAll()).object();
        for (auto it = obj.begin(); it != obj.end(); ++it)
            texts.insert(it.key(), it.value().toString());
    }
    texts_ = std::move(texts);
    // Compared before assignment: reloading the same locale refreshes the texts but emits nothing.
    const bool changed = locale_ != locale;
    locale_ = locale;
    QLocale::setDefault(QLocale(locale));
    if (changed)
        emit localeChanged(locale_);
}

QString Localization::text(const QString &key) const
{
    auto it = texts_.constFind(key);
    return it == texts_.constEnd() ? key : *it;
}

QString trKey(const QString &key)
{
    return Localization::instance().text(key);
}

void followLocale(QObject *context, std::function<void()> apply)
{
    apply();
    // With context as receiver, the connection ends when context is destroyed, and apply runs in
    // context's thread.
    QObject::connect(&Localization::instance(), &Localization::localeChanged, context,
                     [apply = std::move(apply)] { apply(); });
}

} // namespace mirel
