#pragma once
// settingService, the language part: the stored choice ("languageFlag": 1 Chinese,
// 2 English) and switching the language.

#include <QCoroTask>
#include <QString>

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

} // namespace mirel::settingService
