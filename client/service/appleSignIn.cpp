#include "appleSignIn.h"

#include <QDebug>

namespace mirel {

namespace {

class UnavailableAppleSignIn : public AppleSignIn {
public:
    QCoro::Task<std::optional<AppleIdCredential>> getAppleIDCredential(QList<Scope>) override
    {
        qInfo().noquote() << "Sign in with Apple is not available on this platform";
        co_return std::nullopt;
    }
};

AppleSignIn *&replaced()
{
    static AppleSignIn *facility = nullptr;
    return facility;
}

} // namespace

AppleSignIn &AppleSignIn::instance()
{
    static UnavailableAppleSignIn platform;
    return replaced() ? *replaced() : platform;
}

void AppleSignIn::replace(AppleSignIn *facility)
{
    replaced() = facility;
}

} // namespace mirel
