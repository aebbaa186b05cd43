#include "platform/session/SessionEnvironment.h"

#include <fcntl.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

#include "platform/file/UniqueFd.h"

namespace kavlo {
namespace {

constexpr std::size_t kMaxValue = 1024;

bool allOf(std::string_view value, std::string_view allowedPunctuation) {
    for (unsigned char c : value) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  allowedPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool climbsOut(std::string_view path) {
    return path == ".." || path.starts_with("../") || path.ends_with("/..") ||
           path.find("/../") != std::string_view::npos;
}

bool isTakenName(std::string_view name) {
    for (std::string_view taken :
         {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR", "LANG"})
        if (name == taken) return true;
    return false;
}

bool validValue(std::string_view name, std::string_view value, uid_t uid) {
    if (value.empty() || value.size() > kMaxValue) return false;
    if (name == "DISPLAY") return allOf(value, ".:_-") && value.find(':') != std::string_view::npos;
    if (name == "WAYLAND_DISPLAY") return allOf(value, "._-/") && !climbsOut(value);
    if (name == "XAUTHORITY") return value.front() == '/' && allOf(value, "._-/@+") && !climbsOut(value);
    if (name == "XDG_SESSION_TYPE")
        return value == "x11" || value == "wayland" || value == "tty" || value == "mir" || value == "unspecified";
    if (name == "XDG_RUNTIME_DIR") return value == "/run/user/" + std::to_string(uid);
    if (name == "LANG") return value.size() <= 64 && allOf(value, "_.@-");
    return false;
}

struct FreeString {
    void operator()(char* p) const { std::free(p); }
};

}  // namespace

std::map<std::string, std::string> displayVariables(std::string_view image, uid_t uid) {
    std::map<std::string, std::string> out;
    std::set<std::string> seen;
    while (!image.empty()) {
        std::size_t end = image.find('\0');
        std::string_view entry = image.substr(0, end);
        image = end == std::string_view::npos ? std::string_view() : image.substr(end + 1);
        std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string name(entry.substr(0, eq));
        std::string_view value = entry.substr(eq + 1);
        if (!isTakenName(name) || !seen.insert(name).second) continue;  // getenv takes the first
        if (validValue(name, value, uid)) out.emplace(std::move(name), std::string(value));
    }
    return out;
}

std::optional<std::string> readProcessEnvironment(pid_t pid, const std::string& procRoot, std::size_t maxBytes) {
    if (pid <= 0) return std::nullopt;
    std::string path = procRoot + "/" + std::to_string(pid) + "/environ";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok()) return std::nullopt;
    std::string image;
    char buffer[16384];
    bool cut = false;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        std::size_t room = maxBytes - image.size();
        if (static_cast<std::size_t>(n) > room) {
            image.append(buffer, room);
            cut = true;
            break;
        }
        image.append(buffer, static_cast<std::size_t>(n));
    }
    if (cut) {
        // The last entry may be cut short: keep whole entries only.
        std::size_t last = image.rfind('\0');
        image.resize(last == std::string::npos ? 0 : last + 1);
    }
    return image;
}

std::optional<pid_t> activeSessionLeader(uid_t uid, const std::string& seat) {
    char* rawSession = nullptr;
    uid_t activeUid = 0;
    if (sd_seat_get_active(seat.c_str(), &rawSession, &activeUid) < 0 || !rawSession) return std::nullopt;
    std::unique_ptr<char, FreeString> session(rawSession);
    if (activeUid != uid) return std::nullopt;
    // This sd-login has no call for the leader; logind's own record of the session names it.
    std::string id = session.get();
    if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
    std::ifstream in("/run/systemd/sessions/" + id);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("LEADER=")) continue;
        char* end = nullptr;
        long pid = std::strtol(line.c_str() + 7, &end, 10);
        if (end && *end == '\0' && pid > 0) return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

}  // namespace kavlo
