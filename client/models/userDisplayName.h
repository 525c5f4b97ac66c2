#pragma once
// The name an account is shown under (personal centre, plan shop).

#include "models/userinfo_model.h"

#include <QString>

namespace mirel {

// First match wins: a user name that differs from the nickname, as its first
// 5 code units, "***" and its last 3; the WeChat nickname when not empty;
// "游客" without an e-mail; the e-mail when at most 10 long, else its first 6
// and "***". A missing value counts as the empty text.
QString userDisplayName(const UserInfoModel &user);

} // namespace mirel
