#include "loginSuccess.h"

#include "json/jsonText.h"
#include "storage.h"
#include "userInfoServer.h"
#include "service/storageKeys.h"

#include <QThread>

namespace mirel {

QString replyValueText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
    case QJsonValue::Bool:
    case QJsonValue::Array:
    case QJsonValue::Object:
        return QString::fromUtf8(jsonText::encode(value));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("null");
}

QString loginNotSavedText()
{
    return QString::fromUtf8("登录失败,无法安全保存登录信息");
}

bool loginSuccess(const JsonMap &user, const QJsonValue &toast, Navigator &router, Toaster &toaster)
{
    const QString token = replyValueText(user.value(QStringLiteral("token")));
    const QString expire = replyValueText(user.value(QStringLiteral("expire_time")));

    Storage::removeData(storageKeys::userinfo);
    Storage::removeData(storageKeys::tokeninfo);
    if (!Storage::setData(storageKeys::tokeninfo,
                          JsonMap{{QStringLiteral("token"), token}, {QStringLiteral("expire_time"), expire}})) {
        // Without its token the account would look logged in and every request
        // would go without one.
        toaster.show(loginNotSavedText());
        return false;
    }
    UserInfoServer::setUserInfo(user);

    router.go(QStringLiteral("/home"));
    if (!toast.isString())
        return true;
    toaster.show(toast.toString());
    // The pause blocks the event loop on purpose, as every log-in path has it.
    QThread::msleep(50);
    return true;
}

} // namespace mirel
