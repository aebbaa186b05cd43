#pragma once

// Typed calls for the commands the status notifiers and the lock application send: each builds
// the parameters the service reads and sends the command by its name in the connection's own
// table. A command the connection's table lacks fails with code 5 (no request could be built).
// Completions run once, on the connection's main queue.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/UIConnection.h"

namespace kavlo::ui {

using UIErrorCompletion = std::function<void(OptError error)>;

// "syncnow": the service signs in again and syncs the account.
void syncNow(UIConnection& connection, UIErrorCompletion completion);
// "updatecheck": checks the update feed now; with `download`, downloads the known update now.
void updateCheck(UIConnection& connection, bool download, UIErrorCompletion completion);
// "opendashboard" for a user id (0: none at the console): the service starts the lock
// application in its dashboard-only mode for that user.
void openDashboard(UIConnection& connection, std::int64_t uid, UIErrorCompletion completion);
// "getdashboardurl": the last path component of the dashboard address of that user's profile
// (none when the reply has no "url").
void getDashboardURL(UIConnection& connection, std::int64_t uid,
                     std::function<void(std::optional<std::string> url, OptError error)> completion);
// "requestgracetime": asks the parent for `minutes` more, with a note (empty: none).
void requestGraceTime(UIConnection& connection, std::int64_t minutes, const std::string& notes, std::int64_t uid,
                      UIErrorCompletion completion);

}  // namespace kavlo::ui
