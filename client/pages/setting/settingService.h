#pragma once
// Settings services: the stored language choice ("languageFlag": 1 Chinese,
// 2 English), switching the language, and the support mail link.

#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <stdexcept>

namespace mirel::settingService {

// A stored "languageFlag" that is not an integer.
class LanguageFlagError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The stored language choice; 1 when nothing (or nothing readable) is stored.
// Throws LanguageFlagError when the stored value is not an integer.
QCoro::Task<int> getLanguage();

// The locale of a language choice: 1 "zh_CN", 2 "en_US", otherwise empty.
QString localeOf(int flag);

// The language choice of the settings menu and the language page: switches
// the application's locale (the localisation saves it under "locale"), then
// replaces "languageFlag" with flag. Nothing is waited for.
void chooseLanguage(int flag);

// key=value pairs, each side percent-encoded as a URI component (space as
// %20), in the given order, joined by "&".
QString encodeQueryParameters(const QList<QPair<QString, QString>> &params);

// Percent-encoding as a URI component: letters, digits and -_.!~*'() stay,
// everything else becomes the %XX escapes of its UTF-8 bytes.
QString encodeComponent(const QString &text);

// mailto:<support address>?subject=...&body=...; made at first use and kept.
const QUrl &emailLaunchUri();

} // namespace mirel::settingService
