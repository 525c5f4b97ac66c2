#pragma once
// The error a channel call or an event stream fails with: an error answer of
// the other side, or a call that nobody handled.

#include <QMetaType>
#include <QString>
#include <QVariant>
#include <stdexcept>

namespace mirel::channels {

class ChannelError : public std::runtime_error {
public:
    // Code of the error when no handler answered the call.
    static inline const QString kMissingPlugin = QStringLiteral("missing_plugin");
    // Code of the error when a handler dropped a call without answering it.
    static inline const QString kNoAnswer = QStringLiteral("no_answer");

    ChannelError();
    explicit ChannelError(QString code, QString message = {}, QVariant details = {});

    const QString &code() const { return code_; }
    const QString &message() const { return message_; }
    const QVariant &details() const { return details_; }

    bool operator==(const ChannelError &other) const;

private:
    QString code_;
    QString message_;
    QVariant details_;
};

} // namespace mirel::channels

Q_DECLARE_METATYPE(mirel::channels::ChannelError)
