/*
 * Supplies the Sign in with Apple facility: a local fallback that logs a notice and yields no
 * credential. instance() returns it unless the seam holds a test's facility.
 */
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

} // namespace

AppleSignIn &AppleSignIn::instance()
{
    static UnavailableAppleSignIn platform;
    AppleSignIn *f = seam().get();
    return f ? *f : platform;
}

Seam<AppleSignIn *> &AppleSignIn::seam()
{
    static Seam<AppleSignIn *> s(nullptr);
    return s;
}

} // namespace mirel
