#pragma once
// Small helpers shared by the screens: the account expiry test.

#include <QDateTime>
#include <QString>

#include <stdexcept>

namespace mirel {

// A date-time text that is not in ISO 8601 form.
class DateTimeFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Utils {
public:
    // True while the account whose "stop_time" is given is still valid: now
    // earlier than or equal to that instant. Throws DateTimeFormatError when
    // the text does not parse.
    static bool compareStopTime(const QString &stopTime);

    // ISO 8601 date-time: a date, optionally "T" or a blank and a time,
    // optionally "Z" or an offset; local time without zone; a date alone is
    // local midnight. Throws DateTimeFormatError.
    static QDateTime parseIsoDateTime(const QString &text);
};

} // namespace mirel
