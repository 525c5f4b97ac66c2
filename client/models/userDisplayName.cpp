/*
 * Picks the account's shown name from its user name, nickname, weixin nickname and e-mail.
 */
#include "models/userDisplayName.h"

namespace mirel {

QString userDisplayName(const UserInfoModel &user)
{
    const QString username = user.username.value_or(QString());
    const QString nickname = user.nickname.value_or(QString());
    // Two missing names compare equal and fall through; ten characters "abcdefghij" show as
    // "abcde***hij".
    if (username != nickname)
        return username.left(5) + QStringLiteral("***") + username.right(3);
    const QString wxnickname =
        user.weixinInfo ? user.weixinInfo->wxnickname.value_or(QString()) : QString();
    if (!wxnickname.isEmpty())
        return wxnickname;
    const QString email = user.email.value_or(QString());
    if (email.isEmpty())
        return QStringLiteral("游客");
    if (email.size() <= 10)
        return email;
    return email.left(6) + QStringLiteral("***");
}

} // namespace mirel
