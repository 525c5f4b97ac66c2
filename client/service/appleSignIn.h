#pragma once
// Sign in with Apple. The platform grants no Apple ID credential here, as on
// Windows: every request fails at once. Tests put a facility of their own in force.

#include "service/seam.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace mirel {

struct AppleIdCredential {
    std::optional<QString> email;
    std::optional<QString> givenName;
    std::optional<QString> familyName;
    QString authorizationCode;
};

class AppleSignIn {
public:
    enum class Scope { email, fullName };

    virtual ~AppleSignIn() = default;
    // The credential, or nothing when the user cancels or the platform has none.
    virtual QCoro::Task<std::optional<AppleIdCredential>> getAppleIDCredential(QList<Scope> scopes) = 0;

    // The facility in force: the platform's unless a test's is (not owned).
    static AppleSignIn &instance();
    static Seam<AppleSignIn *> &seam();
};

} // namespace mirel
