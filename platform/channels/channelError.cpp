/*
 * Builds channel errors whose what() text is made once, at construction, from the code, message
 * and details. For example, code "x" with message "y" reads "ChannelError(x, y)", and with details
 * 3 it reads "ChannelError(x, y, 3)".
 */
#include "channelError.h"

namespace mirel::channels {

namespace {
std::string describe(const QString &code, const QString &message, const QVariant &details)
{
    QString text = QStringLiteral("ChannelError(%1, %2").arg(code, message);
    // Invalid details add nothing to the text.
    if (details.isValid())
        text += QStringLiteral(", %1").arg(details.toString());
    text += QLatin1Char(')');
    return text.toStdString();
}
} // namespace

ChannelError::ChannelError() : ChannelError(QStringLiteral("error")) {}

ChannelError::ChannelError(QString code, QString message, QVariant details)
    : std::runtime_error(describe(code, message, details)),
      code_(std::move(code)), message_(std::move(message)), details_(std::move(details))
{
}

bool ChannelError::operator==(const ChannelError &other) const
{
    // Equality compares the three stored parts, not the what() text.
    return code_ == other.code_ && message_ == other.message_ && details_ == other.details_;
}

} // namespace mirel::channels
