#pragma once

// The application behind a process, from what the process's own user cannot set: its
// executable when that file and every folder above it are root's and writable by no one else,
// matched to a sandbox's root-owned metadata (a snap's image, an installed flatpak) or to the
// system desktop entry whose Exec names it, then translated to the maker's identifier for the
// known browsers. The launch environment, argv[0], the command name and user systemd units
// carry no weight. A process without one is known by its executable's absolute path, so every
// process has an identity. Reads /proc and the desktop entries; never runs anything.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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

    explicit RunningApplications(std::string procRoot = "/proc", IdentifierMap identifiers = defaultIdentifierMap(),
                                 std::vector<std::string> applicationFolders = defaultApplicationFolders(),
                                 std::string searchPath = defaultSearchPath(),
                                 std::string flatpakRoot = "/var/lib/flatpak", std::string snapRoot = "/snap");
    ~RunningApplications();
    RunningApplications(const RunningApplications&) = delete;
    RunningApplications& operator=(const RunningApplications&) = delete;

    // The process's own application ID (translated when the table knows it), from a trusted
    // executable only: its sandbox's root-owned metadata, else the id of the system desktop
    // entry whose Exec (its program, through symlinks and `exec PROGRAM "$@"` wrappers, all
    // root's) is the process's executable; interpreters and launchers never match. None when the
    // process has none or does not exist.
    std::optional<std::string> applicationIdForPid(pid_t pid) const;
    // applicationIdForPid, else the executable's absolute path (marked " (unverified)" when the
    // path the process shows does not name, here, the file it runs); none only when the process
    // is gone or its executable cannot be read.
    std::optional<std::string> identifierForPid(pid_t pid) const;
    // Both in steps, the executable looked at once: applicationIdForPid with the trusted
    // executable it was found from, then (when there is no id) identifierForPid from it.
    struct PidApplication {
        std::optional<std::string> applicationId;
        std::optional<std::string> trustedExecutable;
    };
    PidApplication pidApplication(pid_t pid) const;
    std::optional<std::string> identifierWithoutApplicationId(pid_t pid, const PidApplication& known) const;
    // None when there is no such process; 0 for the first process of a pid namespace.
    std::optional<pid_t> parentPid(pid_t pid) const;

    // The canonical path of the process's executable when it passes the ownership test: the
    // path names, here, the very file the process runs, and that file and every folder above
    // it are root's and writable by no one else (a sticky folder aside). None otherwise.
    static std::optional<std::string> trustedExecutable(const std::string& procRoot, pid_t pid);
    // The ownership test alone, for a canonical path.
    static bool isRootOwnedPath(const std::string& path);

    // How long what a process's executable and sandbox showed is kept (see pidApplication).
    static constexpr double kRememberedFor = 2.0;

private:
    struct DesktopIndex;
    // The file a process runs and the root it sees: both change with an exec or a new root.
    struct ProcessFiles {
        dev_t exeDevice = 0;
        ino_t exeInode = 0;
        dev_t rootDevice = 0;
        ino_t rootInode = 0;
        bool operator==(const ProcessFiles&) const = default;
    };
    // What a process's executable and sandbox showed, for those files.
    struct Executable {
        ProcessFiles files;
        std::chrono::steady_clock::time_point at;
        std::optional<std::string> trustedExecutable;
        std::optional<std::string> sandboxId;
    };
    static constexpr std::size_t kRememberedProcesses = 4096;

    std::optional<std::string> sandboxApplicationId(pid_t pid, const std::string& executable) const;
    std::string translate(const std::string& id) const;
    // The desktop-entry id whose Exec names the executable at `executable` (a canonical path).
    std::optional<std::string> desktopEntryForExecutable(const std::string& executable) const;

    std::string procRoot_;
    IdentifierMap identifiers_;
    std::vector<std::string> applicationFolders_;
    std::string searchPath_;
    std::string flatpakRoot_;
    std::string snapRoot_;
    // Built on first use and again when a folder's modification time changes; the look-ups
    // run on several worker threads.
    mutable Mutex indexMutex_;
    mutable std::unique_ptr<DesktopIndex> index_ GUARDED_BY(indexMutex_);
    mutable Mutex executablesMutex_;
    mutable std::unordered_map<pid_t, Executable> executables_ GUARDED_BY(executablesMutex_);
};

}  // namespace kavlo
