#pragma once

// Session rules: the lifetime of a login session and the two path lists with special handling.
// The keys and tokens that go with them are deployment secrets (ZoltEnvironment), never texts
// in the code.

#include <array>
#include <string_view>

namespace zolt::Session {

// Minutes: a session is valid while fewer than 14 × 60 whole seconds have passed since it was
// last renewed.
inline constexpr int SESSION_EXPIRY = 14;

// Sent without a login session.
inline constexpr std::array<std::string_view, 3> SESSION_INDEPENDENT_API{
    "login",
    "signup",
    "user/password/reset",
};

// Authenticated with a one-time token made from the sessionless token instead of a session.
inline constexpr std::array<std::string_view, 8> SESSIONLESS_API{
    "user/managed_user/screen_time/usage/mdm_end",
    "location/update",
    "user/managed_user/screen_time/usage/update",
    "managed-user/screentime/app-usage/update",
    "managed-user/activities/add",
    "account/migrate",
    "managed-user/grace-time/request-ios",
    "user/messages/update-info",
};

bool isSessionIndependent(std::string_view path);
bool isSessionless(std::string_view path);
// Either list: sent at once whatever the session's age, its "000" does not renew the session
// and its "100" does not queue it.
inline bool isOutsideSession(std::string_view path) { return isSessionIndependent(path) || isSessionless(path); }

}  // namespace zolt::Session
