#pragma once
// Texts from the JSON translation files "assets/langs/<ll-CC>.json": the
// locales zh_CN and en_US, zh_CN when nothing else fits, the chosen locale
// saved under "locale". A key missing from the current file reads as itself.

#include <QHash>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QCoroTask>

#include <functional>
#include <optional>

namespace mirel {

class Localization : public QObject {
    Q_OBJECT
public:
    static Localization &instance();

    static QStringList supportedLocales();   // "zh_CN", "en_US", in this order
    static QString fallbackLocale();         // "zh_CN"
    static QString assetsFolder();           // ":/assets/langs"
    static QString fileFor(const QString &locale); // "zh_CN" -> ":/assets/langs/zh-CN.json"

    // The locale at start: the saved one, else the system's, taken when a
    // supported locale matches it in language and country, else zh_CN.
    static QString startLocale(const std::optional<QString> &saved, const QLocale &system);

    // Reads the saved locale and the system's, and loads the start locale.
    QCoro::Task<void> ensureInitialized();
    // Switches to a supported locale, loads its file and saves the choice.
    QCoro::Task<void> setLocale(QString locale);

    QString locale() const { return locale_; }
    // The current file's text for key, or key itself. (Not "tr": QObject::tr
    // would take a plain string literal.)
    QString text(const QString &key) const;

signals:
    void localeChanged(const QString &locale);

private:
    void load(const QString &locale);

    QString locale_;
    QHash<QString, QString> texts_;
};

// Shorthand for Localization::instance().text(key).
QString trKey(const QString &key);

// Runs apply now and again after every locale switch while context lives, so
// that a text taken from the translation files changes with the language.
void followLocale(QObject *context, std::function<void()> apply);

} // namespace mirel
