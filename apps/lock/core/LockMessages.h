#pragma once

// The lock program's side of the bus contract with the service: the token that signs each
// message, the requests it takes ("refresh", "updateduration", "updateblocker") and the
// notices it posts (the answer to "refresh", its termination, the dashboard closed).
//
// A request counts only from the service (the trusted uid), with the token of this lock's own
// user name and the new end, naming this user, and an end that is a finite minute 0–1440.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/Value.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace kavlo::lock {

inline constexpr const char* kRequestNotification = "com.kavlo.service.horaluxrequest";
inline constexpr const char* kResponseNotification = "com.kavlo.horaluxresponse";
inline constexpr const char* kTerminationNotification = "com.kavlo.horaluxtermination";
inline constexpr const char* kDashboardClosedNotification = "com.kavlo.screentimedashboarduidupdate";

// 32 upper-case hexadecimal digits of the MD5 of first + "_" + constant + "_" + third.
std::string lockToken(std::string_view first, std::string_view constant, std::string_view third);

// Who this lock is, for signing and for checking what it is told.
struct LockIdentity {
    std::optional<std::string> userName;
    // Handed over by the service at launch; without it nothing is signed or taken.
    std::optional<std::string> tokenConstant;
    pid_t pid = 0;
    uid_t trustedUid = 0;
};

struct RefreshRequest {};
struct NewEndRequest {
    std::int64_t endMinute = 0;
    // Set for "updateblocker": the new kind, one of the three.
    std::optional<std::string> kind;
};
using LockRequest = std::variant<std::monostate, RefreshRequest, NewEndRequest>;

// Nothing (std::monostate) for anything that must change nothing.
LockRequest readLockRequest(const Notification& note, const LockIdentity& me);

// The user information of the answer to "refresh"; none without a user name or constant.
std::optional<Dictionary> refreshAnswer(const LockIdentity& me);
// The user information of the termination notice; none without a user name or constant.
std::optional<Dictionary> terminationNotice(const LockIdentity& me);
// The user information of the dashboard-closed notice: the console user's uid, "0" for none.
Dictionary dashboardClosedNotice(std::optional<uid_t> consoleUid);

// What the service hands the lock program on its standard input at launch: an XML property
// list with the token constant, the control client's hash placeholder and the service's uid
// (root when installed; a test's service runs as the test's user).
struct LaunchHandOver {
    std::optional<std::string> tokenConstant;
    std::optional<std::string> uiHashPlaceholder;
    uid_t serviceUid = 0;
};
inline constexpr const char* kHandOverTokenConstant = "TokenConstant";
inline constexpr const char* kHandOverUIHashPlaceholder = "UIHashPlaceholder";
inline constexpr const char* kHandOverServiceUID = "ServiceUID";
inline constexpr std::size_t kHandOverLimit = 16 * 1024;
// Bad or missing input gives nothing (and the lock runs unsigned).
LaunchHandOver readLaunchHandOver(std::string_view bytes);

}  // namespace kavlo::lock
