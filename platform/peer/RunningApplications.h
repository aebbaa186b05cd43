#pragma once

// The application behind a process: its own application ID where the desktop gave it one
// (flatpak or snap metadata, the systemd scope the desktop started it in, or the desktop file
// GIO launched it from), translated to the maker's identifier for the known browsers.
// A process without one is known by its executable's absolute path, so every process has an
// identity. Reads /proc only.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace kavlo {

class RunningApplications {
public:
    using IdentifierMap = std::map<std::string, std::string>;

    // The default translations: the IDs a browser gets from its packaging and desktop file,
    // to its maker's identifier.
    static const IdentifierMap& defaultIdentifierMap();

    explicit RunningApplications(std::string procRoot = "/proc",
                                 IdentifierMap identifiers = defaultIdentifierMap());

    // The process's own application ID (translated when the table knows it); none when the
    // process has none or does not exist.
    std::optional<std::string> applicationIdForPid(pid_t pid) const;
    // applicationIdForPid, else the executable's absolute path; none only when the process is
    // gone or its executable cannot be read.
    std::optional<std::string> identifierForPid(pid_t pid) const;
    // None when there is no such process; 0 for the first process of a pid namespace.
    std::optional<pid_t> parentPid(pid_t pid) const;

    // The application ID named by one path component of a cgroup ("app-gnome-firefox-12.scope",
    // "app-flatpak-org.gnome.Epiphany-3.scope", "snap.firefox.firefox-ab12.scope",
    // "app-org.gnome.Terminal@4.service"), untranslated.
    static std::optional<std::string> applicationIdFromUnit(const std::string& unit);

private:
    std::optional<std::string> rawApplicationId(pid_t pid) const;
    std::string translate(const std::string& id) const;

    std::string procRoot_;
    IdentifierMap identifiers_;
};

}  // namespace kavlo
