#include "platform/peer/RunningApplications.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/process/ProcessTable.h"

namespace kavlo {

namespace {

constexpr std::size_t kMaxFile = 256 * 1024;

std::optional<std::string> readSmallFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (out.size() < kMaxFile) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool startsWith(const std::string& s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// systemd escapes a '-' inside a unit name's parts as "\x2d" (and other bytes alike).
std::string unescapeUnit(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            int hi = hex(s[i + 2]), lo = hex(s[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool plausibleId(const std::string& id) {
    if (id.empty() || id.size() > 255) return false;
    for (unsigned char c : id) {
        if (c < 0x21 || c == 0x7f || c == '/') return false;
    }
    return true;
}

// The value of `key` in the [Application] group of a flatpak-info file.
std::optional<std::string> flatpakName(const std::string& text) {
    bool inApplication = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (startsWith(line, "[")) {
            inApplication = line == "[Application]";
            continue;
        }
        if (inApplication && startsWith(line, "name=")) {
            std::string name = line.substr(5);
            if (plausibleId(name)) return name;
        }
    }
    return std::nullopt;
}

}  // namespace

const RunningApplications::IdentifierMap& RunningApplications::defaultIdentifierMap() {
    static const IdentifierMap map = {
        {"firefox", "org.mozilla.firefox"},
        {"firefox-esr", "org.mozilla.firefox"},
        {"firefox_firefox", "org.mozilla.firefox"},
        {"org.mozilla.firefox", "org.mozilla.firefox"},
        {"chromium", "org.chromium.Chromium"},
        {"chromium-browser", "org.chromium.Chromium"},
        {"chromium_chromium", "org.chromium.Chromium"},
        {"org.chromium.Chromium", "org.chromium.Chromium"},
        {"google-chrome", "com.google.Chrome"},
        {"google-chrome-stable", "com.google.Chrome"},
        {"com.google.Chrome", "com.google.Chrome"},
        {"epiphany", "org.gnome.Epiphany"},
        {"epiphany-browser", "org.gnome.Epiphany"},
        {"org.gnome.Epiphany", "org.gnome.Epiphany"},
    };
    return map;
}

RunningApplications::RunningApplications(std::string procRoot, IdentifierMap identifiers)
    : procRoot_(std::move(procRoot)), identifiers_(std::move(identifiers)) {}

std::optional<std::string> RunningApplications::applicationIdFromUnit(const std::string& unit) {
    // snap.<snap>.<app>-<random>.scope or snap.<snap>.<app>.service: the snap's name.
    if (startsWith(unit, "snap.")) {
        auto dot = unit.find('.', 5);
        if (dot == std::string::npos) return std::nullopt;
        std::string name = unit.substr(5, dot - 5);
        if (!plausibleId(name)) return std::nullopt;
        return name;
    }
    if (!startsWith(unit, "app-")) return std::nullopt;
    std::string body;
    if (endsWith(unit, ".scope")) {
        // app[-<launcher>]-<id>-<random>.scope
        body = unit.substr(4, unit.size() - 4 - 6);
        auto dash = body.rfind('-');
        if (dash == std::string::npos) return std::nullopt;
        body.resize(dash);
    } else if (endsWith(unit, ".service")) {
        // app[-<launcher>]-<id>[@<random>].service
        body = unit.substr(4, unit.size() - 4 - 8);
        if (auto at = body.find('@'); at != std::string::npos) body.resize(at);
    } else {
        return std::nullopt;
    }
    // A '-' left here separates the launcher from the ID; the ID's own dashes are escaped.
    if (auto dash = body.find('-'); dash != std::string::npos) body = body.substr(dash + 1);
    std::string id = unescapeUnit(body);
    if (!plausibleId(id)) return std::nullopt;
    return id;
}

std::optional<std::string> RunningApplications::rawApplicationId(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    const std::string dir = procRoot_ + "/" + std::to_string(pid);

    // Flatpak puts its metadata at the root of the sandbox.
    if (auto info = readSmallFile(dir + "/root/.flatpak-info")) {
        if (auto name = flatpakName(*info)) return name;
    }

    // The innermost unit of the cgroup path that names an application.
    if (auto cgroup = readSmallFile(dir + "/cgroup")) {
        std::size_t pos = 0;
        while (pos < cgroup->size()) {
            auto end = cgroup->find('\n', pos);
            if (end == std::string::npos) end = cgroup->size();
            std::string line = cgroup->substr(pos, end - pos);
            pos = end + 1;
            // "0::/user.slice/.../app.slice/app-gnome-firefox-1234.scope"
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            colon = line.find(':', colon + 1);
            if (colon == std::string::npos) continue;
            std::string path = line.substr(colon + 1);
            std::vector<std::string> parts;
            std::size_t p = 0;
            while (p <= path.size()) {
                auto slash = path.find('/', p);
                if (slash == std::string::npos) slash = path.size();
                if (slash > p) parts.push_back(path.substr(p, slash - p));
                p = slash + 1;
            }
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
                if (auto id = applicationIdFromUnit(*it)) return id;
            }
        }
    }

    // GIO names the desktop file it launched from; its children inherit the variable, so it
    // counts only for the process GIO started (children get the parent rule instead).
    if (auto environ = readSmallFile(dir + "/environ")) {
        std::optional<std::string> desktopFile;
        std::optional<std::string> launchedPid;
        std::size_t pos = 0;
        while (pos < environ->size()) {
            auto end = environ->find('\0', pos);
            if (end == std::string::npos) end = environ->size();
            std::string entry = environ->substr(pos, end - pos);
            pos = end + 1;
            if (startsWith(entry, "GIO_LAUNCHED_DESKTOP_FILE=")) desktopFile = entry.substr(26);
            else if (startsWith(entry, "GIO_LAUNCHED_DESKTOP_FILE_PID=")) launchedPid = entry.substr(30);
        }
        if (desktopFile && launchedPid && *launchedPid == std::to_string(pid)) {
            std::string name = *desktopFile;
            if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
            if (endsWith(name, ".desktop")) name.resize(name.size() - 8);
            if (plausibleId(name)) return name;
        }
    }
    return std::nullopt;
}

std::string RunningApplications::translate(const std::string& id) const {
    auto it = identifiers_.find(id);
    return it == identifiers_.end() ? id : it->second;
}

std::optional<std::string> RunningApplications::applicationIdForPid(pid_t pid) const {
    auto id = rawApplicationId(pid);
    if (!id) return std::nullopt;
    return translate(*id);
}

std::optional<std::string> RunningApplications::identifierForPid(pid_t pid) const {
    if (auto id = applicationIdForPid(pid)) return id;
    if (pid <= 0) return std::nullopt;
    return ProcessTable(procRoot_).executablePath(pid);
}

std::optional<pid_t> RunningApplications::parentPid(pid_t pid) const {
    return ProcessTable(procRoot_).parentPid(pid);
}

}  // namespace kavlo
