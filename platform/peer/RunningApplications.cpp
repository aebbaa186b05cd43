#include "platform/peer/RunningApplications.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "platform/base/AsciiText.h"
#include "platform/peer/DesktopEntryParsing.h"
#include "platform/process/ProcessTable.h"

namespace kavlo {

namespace {

constexpr std::size_t kMaxFile = 256 * 1024;
// Desktop entries and wrapper scripts are small; anything bigger is not one worth reading.
constexpr std::size_t kMaxEntryFile = 64 * 1024;
constexpr std::size_t kMaxEntries = 4096;
constexpr int kMaxWrapperDepth = 4;

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit = kMaxFile) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (out.size() < limit) {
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

}  // namespace

namespace appentry {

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

}  // namespace appentry

namespace {

using appentry::flatpakName;
using appentry::plausibleId;

// Blanks around the text of a line (a file written on Windows keeps its "\r").
constexpr std::string_view kLineBlanks = " \t\r";

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// A regular file (following symlinks), executable by someone when asked.
bool isRegularFile(const std::string& path, bool executable) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (executable && (st.st_mode & 0111) == 0) return false;
    return true;
}

std::optional<std::string> canonicalPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

// True when `path` (canonical) and every folder above it belong to root and no one else may
// write them: nothing a user's own processes could have put there or replaced. A folder with
// the sticky bit may be writable by all, since then only root can rename or remove root's
// entries in it.
bool rootOwnedPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    std::string current = path;
    bool leaf = true;
    while (true) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != 0) return false;
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (othersWrite && (leaf || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0)) return false;
        if (current == "/") return true;
        auto slash = current.rfind('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
        leaf = false;
    }
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// `program` as the shell would find it: an absolute path as it is, a bare name through the
// search path; canonical, executable and a regular file, or none.
std::optional<std::string> resolveProgram(const std::string& program, const std::string& searchPath) {
    if (program.empty()) return std::nullopt;
    if (program.front() == '/') {
        if (!isRegularFile(program, true)) return std::nullopt;
        return canonicalPath(program);
    }
    // A relative path depends on the launcher's working folder: nothing to match.
    if (program.find('/') != std::string::npos) return std::nullopt;
    std::size_t pos = 0;
    while (pos <= searchPath.size()) {
        auto colon = searchPath.find(':', pos);
        if (colon == std::string::npos) colon = searchPath.size();
        std::string dir = searchPath.substr(pos, colon - pos);
        pos = colon + 1;
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = dir + "/" + program;
        if (isRegularFile(candidate, true)) return canonicalPath(candidate);
    }
    return std::nullopt;
}

}  // namespace

namespace appentry {

// The program of an Exec value: its first word after the string escapes and the quoting of
// the desktop entry format are undone. None for a field code or a broken quote.
std::optional<std::string> execProgram(const std::string& value) {
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char next = value[i + 1];
            if (next == 's') {
                unescaped.push_back(' ');
                ++i;
                continue;
            }
            if (next == 'n') {
                unescaped.push_back('\n');
                ++i;
                continue;
            }
            if (next == 't') {
                unescaped.push_back('\t');
                ++i;
                continue;
            }
            if (next == 'r') {
                unescaped.push_back('\r');
                ++i;
                continue;
            }
            if (next == '\\') {
                unescaped.push_back('\\');
                ++i;
                continue;
            }
        }
        unescaped.push_back(value[i]);
    }
    std::size_t i = unescaped.find_first_not_of(" \t");
    if (i == std::string::npos) return std::nullopt;
    std::string word;
    if (unescaped[i] == '"') {
        bool closed = false;
        for (++i; i < unescaped.size(); ++i) {
            char c = unescaped[i];
            if (c == '\\' && i + 1 < unescaped.size() &&
                std::string_view("\"`$\\").find(unescaped[i + 1]) != std::string_view::npos) {
                word.push_back(unescaped[++i]);
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                word.push_back(c);
            }
        }
        if (!closed) return std::nullopt;
    } else {
        auto end = unescaped.find_first_of(" \t", i);
        word = unescaped.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    if (word.empty() || word.front() == '%') return std::nullopt;
    return word;
}

}  // namespace appentry

namespace {

using appentry::execProgram;

// Interpreters and launchers run many different programs: an entry that starts one says
// nothing about which application the interpreter's process is. Versioned names
// ("python3.11") count by their stem.
bool isGenericLauncher(const std::string& canonical) {
    static const std::set<std::string, std::less<>> kLaunchers = {"env",
                                                                  "sh",
                                                                  "bash",
                                                                  "dash",
                                                                  "zsh",
                                                                  "ksh",
                                                                  "mksh",
                                                                  "csh",
                                                                  "tcsh",
                                                                  "fish",
                                                                  "busybox",
                                                                  "python",
                                                                  "perl",
                                                                  "ruby",
                                                                  "lua",
                                                                  "luajit",
                                                                  "php",
                                                                  "node",
                                                                  "nodejs",
                                                                  "java",
                                                                  "gjs",
                                                                  "mono",
                                                                  "wine",
                                                                  "wine64",
                                                                  "tclsh",
                                                                  "wish",
                                                                  "flatpak",
                                                                  "snap",
                                                                  "sudo",
                                                                  "pkexec",
                                                                  "su",
                                                                  "nice",
                                                                  "ionice",
                                                                  "xdg-open",
                                                                  "gtk-launch",
                                                                  "gio",
                                                                  "exo-open",
                                                                  "kioclient",
                                                                  "kioclient5",
                                                                  "kstart",
                                                                  "kstart5",
                                                                  "systemd-run",
                                                                  "x-terminal-emulator",
                                                                  "x-www-browser"};
    std::string name = canonical.substr(canonical.rfind('/') + 1);
    while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.pop_back();
    return kLaunchers.count(name) > 0;
}

}  // namespace

namespace appentry {

// The program a wrapper script hands over to, in the one form read without running anything:
// a last line `exec PROGRAM "$@"` (or `exec PROGRAM`) with PROGRAM a plain absolute path or
// name. None for any other script or text that is no script.
std::optional<std::string> wrapperProgram(const std::string& text) {
    if (text.size() > kMaxEntryFile || text.compare(0, 2, "#!") != 0) return std::nullopt;
    auto lines = splitLines(text);
    std::string last;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        last = ascii::trim(*it, kLineBlanks);
        if (!last.empty()) break;
    }
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < last.size()) {
        auto start = last.find_first_not_of(" \t", pos);
        if (start == std::string::npos) break;
        auto end = last.find_first_of(" \t", start);
        if (end == std::string::npos) end = last.size();
        words.push_back(last.substr(start, end - start));
        pos = end;
    }
    if (words.size() < 2 || words.size() > 3 || words[0] != "exec") return std::nullopt;
    if (words.size() == 3 && words[2] != "\"$@\"") return std::nullopt;
    std::string program = words[1];
    if (program.size() >= 2 && (program.front() == '"' || program.front() == '\'') &&
        program.back() == program.front()) {
        program = program.substr(1, program.size() - 2);
    }
    // Anything the shell would expand or unquote is beyond a plain reading.
    if (program.empty() || program.find_first_of("$`\\\"'*?[~;&|<>(){}=") != std::string::npos) return std::nullopt;
    return program;
}

// The desktop entry format's [Desktop Entry] group: its Type and Exec.
DesktopEntry parseDesktopEntry(const std::string& text) {
    DesktopEntry entry;
    bool inMain = false;
    for (const auto& raw : splitLines(text)) {
        std::string line(ascii::trim(raw, kLineBlanks));
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMain = line == "[Desktop Entry]";
            continue;
        }
        if (!inMain) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key(ascii::trim(std::string_view(line).substr(0, eq), kLineBlanks));
        std::string value(ascii::trim(std::string_view(line).substr(eq + 1), kLineBlanks));
        if (key == "Type") entry.application = value == "Application";
        else if (key == "Exec") entry.exec = value;
    }
    return entry;
}

}  // namespace appentry

namespace {

using appentry::DesktopEntry;
using appentry::parseDesktopEntry;
using appentry::wrapperProgram;

// wrapperProgram of a script file.
std::optional<std::string> wrapperTarget(const std::string& script) {
    if (!isRegularFile(script, false)) return std::nullopt;
    auto text = readSmallFile(script, kMaxEntryFile + 1);
    if (!text) return std::nullopt;
    return wrapperProgram(*text);
}

struct FolderStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};

    bool operator==(const FolderStamp& o) const {
        return exists == o.exists && device == o.device && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

FolderStamp stampOf(const std::string& folder) {
    FolderStamp stamp;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        stamp.exists = true;
        stamp.device = st.st_dev;
        stamp.inode = st.st_ino;
        stamp.modified = st.st_mtim;
    }
    return stamp;
}

// The *.desktop names of a folder, sorted, at most `limit` of them.
std::vector<std::string> desktopFiles(const std::string& folder, std::size_t limit) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    // Other files count too, so that a huge folder ends the scan as well.
    for (std::size_t seen = 0; names.size() < limit && seen < 4 * kMaxEntries; ++seen) {
        struct dirent* e = ::readdir(dir);
        if (e == nullptr) break;
        std::string name = e->d_name;
        if (name.size() > 8 && endsWith(name, ".desktop") && name.front() != '.') names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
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

struct RunningApplications::DesktopIndex {
    std::vector<FolderStamp> stamps;
    // Canonical executable → desktop-entry id (untranslated).
    std::map<std::string, std::string> byExecutable;
};

std::vector<std::string> RunningApplications::defaultApplicationFolders() {
    std::vector<std::string> folders;
    const char* env = std::getenv("XDG_DATA_DIRS");
    std::string dirs = env != nullptr && *env != '\0' ? env : "/usr/local/share:/usr/share";
    std::size_t pos = 0;
    while (pos <= dirs.size()) {
        auto colon = dirs.find(':', pos);
        if (colon == std::string::npos) colon = dirs.size();
        std::string dir = dirs.substr(pos, colon - pos);
        pos = colon + 1;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (dir.empty() || dir.front() != '/') continue;
        folders.push_back(dir + "/applications");
    }
    const std::string flatpak = "/var/lib/flatpak/exports/share/applications";
    if (std::find(folders.begin(), folders.end(), flatpak) == folders.end()) folders.push_back(flatpak);
    return folders;
}

std::string RunningApplications::defaultSearchPath() {
    const char* env = std::getenv("PATH");
    if (env != nullptr && *env != '\0') return env;
    return "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:/usr/local/games:/snap/bin";
}

RunningApplications::RunningApplications(std::string procRoot, IdentifierMap identifiers,
                                         std::vector<std::string> applicationFolders, std::string searchPath,
                                         std::string flatpakRoot, std::string snapRoot)
    : procRoot_(std::move(procRoot)),
      identifiers_(std::move(identifiers)),
      applicationFolders_(std::move(applicationFolders)),
      searchPath_(std::move(searchPath)),
      flatpakRoot_(std::move(flatpakRoot)),
      snapRoot_(std::move(snapRoot)) {}

RunningApplications::~RunningApplications() = default;

std::optional<std::string> RunningApplications::desktopEntryForExecutable(const std::string& executable) const {
    std::vector<FolderStamp> stamps;
    stamps.reserve(applicationFolders_.size());
    for (const auto& folder : applicationFolders_) stamps.push_back(stampOf(folder));

    MutexLock lock(indexMutex_);
    if (!index_ || index_->stamps != stamps) {
        auto index = std::make_unique<DesktopIndex>();
        index->stamps = std::move(stamps);
        std::set<std::string> seenIds;
        std::size_t read = 0;
        for (const auto& folder : applicationFolders_) {
            for (const auto& name : desktopFiles(folder, kMaxEntries - read)) {
                std::string id = name.substr(0, name.size() - 8);
                // An earlier folder's entry hides a later one of the same id.
                if (!seenIds.insert(id).second || !plausibleId(id)) continue;
                ++read;
                const std::string path = folder + "/" + name;
                // Only entries no user could have written or swapped in count.
                auto canonicalEntry = canonicalPath(path);
                if (!canonicalEntry || !rootOwnedPath(*canonicalEntry) || !isRegularFile(path, false)) continue;
                auto text = readSmallFile(path, kMaxEntryFile + 1);
                if (!text || text->size() > kMaxEntryFile) continue;
                DesktopEntry entry = parseDesktopEntry(*text);
                if (!entry.application || !entry.exec) continue;
                auto program = execProgram(*entry.exec);
                if (!program) continue;
                // The program and every wrapper it hands over to; the last is what runs.
                std::vector<std::string> chain;
                auto current = resolveProgram(*program, searchPath_);
                while (current && rootOwnedPath(*current) &&
                       chain.size() <= static_cast<std::size_t>(kMaxWrapperDepth) &&
                       std::find(chain.begin(), chain.end(), *current) == chain.end()) {
                    chain.push_back(*current);
                    auto next = wrapperTarget(*current);
                    current = next ? resolveProgram(*next, searchPath_) : std::nullopt;
                }
                for (const auto& exe : chain) {
                    if (isGenericLauncher(exe)) continue;
                    // Of several entries for one program, one the table knows wins, else the
                    // first (by folder, then name).
                    auto [it, inserted] = index->byExecutable.emplace(exe, id);
                    if (!inserted && identifiers_.count(it->second) == 0 && identifiers_.count(id) > 0) it->second = id;
                }
            }
        }
        index_ = std::move(index);
    }
    auto it = index_->byExecutable.find(executable);
    if (it == index_->byExecutable.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> RunningApplications::trustedExecutable(const std::string& procRoot, pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string link = procRoot + "/" + std::to_string(pid) + "/exe";
    struct stat running {};
    if (::stat(link.c_str(), &running) != 0 || !S_ISREG(running.st_mode)) return std::nullopt;
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    // The path is as the process's own mount namespace shows it: it counts only when it names,
    // here too, the very file the process runs (a deleted or replaced file does not).
    auto canonical = canonicalPath(std::string(buffer, static_cast<std::size_t>(n)));
    struct stat named {};
    if (!canonical || ::stat(canonical->c_str(), &named) != 0 || !sameFile(running, named)) return std::nullopt;
    if (!rootOwnedPath(*canonical)) return std::nullopt;
    return canonical;
}

bool RunningApplications::isRootOwnedPath(const std::string& path) { return rootOwnedPath(path); }

std::optional<std::string> RunningApplications::sandboxApplicationId(pid_t pid, const std::string& executable) const {
    const std::string dir = procRoot_ + "/" + std::to_string(pid);
    // A snap's files are root's read-only image under its own name.
    if (!snapRoot_.empty() && startsWith(executable, snapRoot_ + "/")) {
        auto end = executable.find('/', snapRoot_.size() + 1);
        if (end != std::string::npos) {
            std::string name = executable.substr(snapRoot_.size() + 1, end - snapRoot_.size() - 1);
            if (plausibleId(name) && name != "bin") return name;
        }
    }
    // Flatpak's metadata at the sandbox's root names the application; a user may make a mount
    // namespace of their own with any file there, so it counts only when the file is root's and
    // the sandbox's /app is that application's installed (root-owned) tree.
    if (flatpakRoot_.empty()) return std::nullopt;
    const std::string infoPath = dir + "/root/.flatpak-info";
    struct stat info {};
    if (::stat(infoPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::nullopt;
    }
    auto text = readSmallFile(infoPath);
    if (!text) return std::nullopt;
    auto name = flatpakName(*text);
    if (!name || *name == "." || *name == "..") return std::nullopt;
    auto installed = canonicalPath(flatpakRoot_ + "/app/" + *name + "/current/active/files");
    struct stat app {
    }, installedApp{};
    if (!installed || !rootOwnedPath(*installed) || ::stat(installed->c_str(), &installedApp) != 0 ||
        ::stat((dir + "/root/app").c_str(), &app) != 0 || !sameFile(app, installedApp)) {
        return std::nullopt;
    }
    return name;
}

std::string RunningApplications::translate(const std::string& id) const {
    auto it = identifiers_.find(id);
    return it == identifiers_.end() ? id : it->second;
}

RunningApplications::PidApplication RunningApplications::pidApplication(pid_t pid) const {
    PidApplication found;
    if (pid <= 0) return found;
    // The executable's checks (its path, the ownership of every folder above it) and the
    // sandbox's cost a dozen file look-ups; for the file the process runs and the root it sees
    // (both change with an exec or a new root, and are read again each time) they are kept a
    // short while: only root can change what they found. Desktop entries are matched each time.
    const std::string dir = procRoot_ + "/" + std::to_string(pid);
    auto filesNow = [&dir]() -> std::optional<ProcessFiles> {
        struct stat exe {
        }, root{};
        if (::stat((dir + "/exe").c_str(), &exe) != 0 || ::stat((dir + "/root").c_str(), &root) != 0)
            return std::nullopt;
        return ProcessFiles{exe.st_dev, exe.st_ino, root.st_dev, root.st_ino};
    };
    const auto now = std::chrono::steady_clock::now();
    const auto rememberedFor = std::chrono::duration<double>(kRememberedFor);
    const std::optional<ProcessFiles> files = filesNow();
    std::optional<Executable> remembered;
    if (files) {
        MutexLock lock(executablesMutex_);
        auto it = executables_.find(pid);
        if (it != executables_.end() && it->second.files == *files && now - it->second.at < rememberedFor) {
            remembered = it->second;
        }
    }
    if (!remembered) {
        Executable current;
        current.at = now;
        current.trustedExecutable = trustedExecutable(procRoot_, pid);
        current.sandboxId = sandboxApplicationId(pid, current.trustedExecutable.value_or(std::string()));
        // Kept only when the process ran that very file throughout (no exec in between).
        struct stat named {};
        const bool stable =
            files && filesNow() == files &&
            (!current.trustedExecutable || (::stat(current.trustedExecutable->c_str(), &named) == 0 &&
                                            named.st_dev == files->exeDevice && named.st_ino == files->exeInode));
        if (stable) {
            current.files = *files;
            MutexLock lock(executablesMutex_);
            if (executables_.size() >= kRememberedProcesses) {
                for (auto it = executables_.begin(); it != executables_.end();) {
                    it = now - it->second.at >= rememberedFor ? executables_.erase(it) : std::next(it);
                }
                if (executables_.size() >= kRememberedProcesses) executables_.clear();
            }
            executables_[pid] = current;
        }
        remembered = std::move(current);
    }
    // Only what the process's own user cannot set counts: its launch environment, argv[0],
    // command name and the names of its user's systemd units are the user's to choose.
    found.trustedExecutable = remembered->trustedExecutable;
    std::optional<std::string> id = remembered->sandboxId;
    if (!id && found.trustedExecutable) id = desktopEntryForExecutable(*found.trustedExecutable);
    if (id) found.applicationId = translate(*id);
    return found;
}

std::optional<std::string> RunningApplications::applicationIdForPid(pid_t pid) const {
    return pidApplication(pid).applicationId;
}

std::optional<std::string> RunningApplications::identifierForPid(pid_t pid) const {
    const PidApplication known = pidApplication(pid);
    if (known.applicationId) return known.applicationId;
    return identifierWithoutApplicationId(pid, known);
}

std::optional<std::string> RunningApplications::identifierWithoutApplicationId(pid_t pid,
                                                                               const PidApplication& known) const {
    if (pid <= 0) return std::nullopt;
    if (known.trustedExecutable) return known.trustedExecutable;
    auto path = ProcessTable(procRoot_).executablePath(pid);
    if (!path) return std::nullopt;
    // A path the process's own namespace may show differently must never equal a system
    // program's path.
    auto canonical = canonicalPath(*path);
    struct stat running {
    }, named{};
    if (canonical && *canonical == *path &&
        ::stat((procRoot_ + "/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 &&
        ::stat(path->c_str(), &named) == 0 && sameFile(running, named)) {
        return path;
    }
    return *path + " (unverified)";
}

std::optional<pid_t> RunningApplications::parentPid(pid_t pid) const { return ProcessTable(procRoot_).parentPid(pid); }

}  // namespace kavlo
