#pragma once

// The application behind a process: its own application ID where the desktop gave it one
// (flatpak or snap metadata, the systemd scope the desktop started it in, or the desktop file
// GIO launched it from, else the system desktop entry whose Exec names its executable),
// translated to the maker's identifier for the known browsers. A process without one is known
// by its executable's absolute path, so every process has an identity. Reads /proc and the
// desktop entries; never runs anything.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Mutex.h"

namespace kavlo {

class RunningApplications {
public:
    using IdentifierMap = std::map<std::string, std::string>;

    // The default translations: the IDs a browser gets from its packaging and desktop file,
    // to its maker's identifier.
    static const IdentifierMap& defaultIdentifierMap();

    // The folders of system desktop entries, most important first: $XDG_DATA_DIRS (default
    // /usr/local/share:/usr/share) each with "/applications", then flatpak's exports. The
    // users' own folders are left out: a user must not rename another program.
    static std::vector<std::string> defaultApplicationFolders();
    // Where an Exec's bare program name is looked up: $PATH, else the usual system folders.
    static std::string defaultSearchPath();

    explicit RunningApplications(std::string procRoot = "/proc",
                                 IdentifierMap identifiers = defaultIdentifierMap(),
                                 std::vector<std::string> applicationFolders = defaultApplicationFolders(),
                                 std::string searchPath = defaultSearchPath());
    ~RunningApplications();
    RunningApplications(const RunningApplications&) = delete;
    RunningApplications& operator=(const RunningApplications&) = delete;

    // The process's own application ID (translated when the table knows it): from its
    // metadata, scope or launch environment, else the id of the desktop entry whose Exec (its
    // program, through symlinks and `exec PROGRAM "$@"` wrappers) is the process's executable;
    // interpreters and launchers never match. None when the process has none or does not exist.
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
    struct DesktopIndex;

    std::optional<std::string> rawApplicationId(pid_t pid) const;
    std::string translate(const std::string& id) const;
    // The desktop-entry id whose Exec names the executable at `executable` (a canonical path).
    std::optional<std::string> desktopEntryForExecutable(const std::string& executable) const;

    std::string procRoot_;
    IdentifierMap identifiers_;
    std::vector<std::string> applicationFolders_;
    std::string searchPath_;
    // Built on first use and again when a folder's modification time changes; the look-ups
    // run on several worker threads.
    mutable Mutex indexMutex_;
    mutable std::unique_ptr<DesktopIndex> index_ GUARDED_BY(indexMutex_);
};

}  // namespace kavlo
