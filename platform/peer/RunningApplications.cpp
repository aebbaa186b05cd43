#include "platform/peer/RunningApplications.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "platform/base/AsciiText.h"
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

// The program of an Exec value: its first word after the string escapes and the quoting of
// the desktop entry format are undone. None for a field code or a broken quote.
std::optional<std::string> execProgram(const std::string& value) {
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char next = value[i + 1];
            if (next == 's') { unescaped.push_back(' '); ++i; continue; }
            if (next == 'n') { unescaped.push_back('\n'); ++i; continue; }
            if (next == 't') { unescaped.push_back('\t'); ++i; continue; }
            if (next == 'r') { unescaped.push_back('\r'); ++i; continue; }
            if (next == '\\') { unescaped.push_back('\\'); ++i; continue; }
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

// Interpreters and launchers run many different programs: an entry that starts one says
// nothing about which application the interpreter's process is. Versioned names
// ("python3.11") count by their stem.
bool isGenericLauncher(const std::string& canonical) {
    static const std::set<std::string, std::less<>> kLaunchers = {
        "env", "sh", "bash", "dash", "zsh", "ksh", "mksh", "csh", "tcsh", "fish", "busybox",
        "python", "perl", "ruby", "lua", "luajit", "php", "node", "nodejs", "java", "gjs", "mono",
        "wine", "wine64", "tclsh", "wish", "flatpak", "snap", "sudo", "pkexec", "su", "nice",
        "ionice", "xdg-open", "gtk-launch", "gio", "exo-open", "kioclient", "kioclient5",
        "kstart", "kstart5", "systemd-run", "x-terminal-emulator", "x-www-browser"};
    std::string name = canonical.substr(canonical.rfind('/') + 1);
    while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.pop_back();
    return kLaunchers.count(name) > 0;
}

// The program a wrapper script hands over to, in the one form read without running anything:
// a last line `exec PROGRAM "$@"` (or `exec PROGRAM`) with PROGRAM a plain absolute path or
// name. None for any other script or a file that is no script.
std::optional<std::string> wrapperTarget(const std::string& script) {
    if (!isRegularFile(script, false)) return std::nullopt;
    auto text = readSmallFile(script, kMaxEntryFile + 1);
    if (!text || text->size() > kMaxEntryFile || text->compare(0, 2, "#!") != 0) return std::nullopt;
    auto lines = splitLines(*text);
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

struct ParsedEntry {
    bool application = false;
    std::optional<std::string> exec;
};

// The [Desktop Entry] group's Type and Exec.
ParsedEntry parseDesktopEntry(const std::string& text) {
    ParsedEntry entry;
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

struct FolderStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};

    bool operator==(const FolderStamp& o) const {
        return exists == o.exists && device == o.device && inode == o.inode &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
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
                                         std::vector<std::string> applicationFolders, std::string searchPath)
    : procRoot_(std::move(procRoot)),
      identifiers_(std::move(identifiers)),
      applicationFolders_(std::move(applicationFolders)),
      searchPath_(std::move(searchPath)) {}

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
                if (!isRegularFile(path, false)) continue;
                auto text = readSmallFile(path, kMaxEntryFile + 1);
                if (!text || text->size() > kMaxEntryFile) continue;
                ParsedEntry entry = parseDesktopEntry(*text);
                if (!entry.application || !entry.exec) continue;
                auto program = execProgram(*entry.exec);
                if (!program) continue;
                // The program and every wrapper it hands over to; the last is what runs.
                std::vector<std::string> chain;
                auto current = resolveProgram(*program, searchPath_);
                while (current && chain.size() <= static_cast<std::size_t>(kMaxWrapperDepth) &&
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

    // Last the desktop entry that starts this executable: a browser started from a terminal
    // or a plain window manager has no scope and no launch environment.
    if (auto exe = ProcessTable(procRoot_).executablePath(pid)) {
        std::string canonical = canonicalPath(*exe).value_or(*exe);
        if (auto id = desktopEntryForExecutable(canonical)) return id;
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
