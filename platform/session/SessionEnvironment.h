#pragma once

// What a program started in a user's graphical session needs of that session's environment:
// the display variables, taken from the session leader's /proc/PID/environ. That image is
// written by processes the service does not control, so it is read bounded and each variable
// is taken only by name and only when its value has the form that variable has.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavlo {

// The names taken: DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_SESSION_TYPE, XDG_RUNTIME_DIR (only
// "/run/user/UID" of `uid`) and LANG. The first entry of a name counts, as for getenv; an entry
// with a malformed value is left out.
std::map<std::string, std::string> displayVariables(std::string_view environImage, uid_t uid);

// At most `maxBytes` of /proc/PID/environ; an entry cut by that limit is dropped. None when the
// process is gone or its environment cannot be read.
std::optional<std::string> readProcessEnvironment(pid_t pid, const std::string& procRoot = "/proc",
                                                  std::size_t maxBytes = 256 * 1024);

// The leader of the active session on `seat` when that session is `uid`'s (sd-login); none
// otherwise, also without logind.
std::optional<pid_t> activeSessionLeader(uid_t uid, const std::string& seat = "seat0");

}  // namespace kavlo
