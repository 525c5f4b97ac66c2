#pragma once
// The start-up refresh of the stored user record.

#include <QCoroTask>

namespace mirel::isToken {

// Posts "user/userinfo": code 0 stores the reply's user (without "token"),
// code -1 drops the user record and the token; anything else, no reply or
// an error changes nothing. Never throws.
QCoro::Task<void> isTokenInfo();

} // namespace mirel::isToken
