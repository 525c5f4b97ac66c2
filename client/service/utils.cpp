/*
 * Parses ISO 8601 date-times with one regular expression and checks an account's stop time against
 * the clock. Every rejected text throws DateTimeFormatError with the text in its message, whether
 * its shape does not match or its date, time or offset is impossible.
 */
#include "utils.h"

#include "service/clock.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace mirel {

namespace {

[[noreturn]] void fail(const QString &text)
{
    throw DateTimeFormatError(QStringLiteral("Invalid date format: %1").arg(text).toStdString());
}

} // namespace

QDateTime Utils::parseIsoDateTime(const QString &text)
{
    // Basic (compact) and extended forms; the zone only after a time.
    static const QRegularExpression re(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d))"
        R"((?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)? ?(Z|[+-]\d\d(?::?\d\d)?)?)?$)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        fail(text);

    // The year may be signed with four to six digits; QDate rejects a month 13 or 30 February
    // here.
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid())
        fail(text);

    int ms = 0;
    const QString frac = m.captured(7);
    if (!frac.isEmpty())
        ms = (frac + QStringLiteral("00")).left(3).toInt();
    const QTime time = m.captured(4).isEmpty()
        ? QTime(0, 0)
        : QTime(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
    if (!time.isValid())
        fail(text);

    const QString zone = m.captured(8);
    if (zone.isEmpty())
        return QDateTime(date, time, Qt::LocalTime);
    if (zone.compare(QLatin1String("Z"), Qt::CaseInsensitive) == 0)
        return QDateTime(date, time, Qt::UTC);
    QString digits = zone.mid(1);
    digits.remove(QLatin1Char(':'));
    const int hours = digits.left(2).toInt();
    const int minutes = digits.size() > 2 ? digits.mid(2).toInt() : 0;
    if (hours > 23 || minutes > 59)
        fail(text);
    // For "-05:30" the digits are "0530", so 5 * 3600 + 30 * 60 = 19800 seconds, negated to
    // -19800.
    const int offset = (hours * 3600 + minutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    return QDateTime(date, time, QTimeZone(offset));
}

bool Utils::compareStopTime(const QString &stopTime)
{
    const QDateTime stop = parseIsoDateTime(stopTime);
    // Equal instants still count as valid; a stop time without a zone is taken as local time.
    return Clock::current().now().toMSecsSinceEpoch() <= stop.toMSecsSinceEpoch();
}

} // namespace mirel
