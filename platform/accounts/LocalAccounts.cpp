#include "platform/accounts/LocalAccounts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "platform/base/AsciiText.h"
#include "platform/crypto/Crypto.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"

namespace kavlo {

namespace {

constexpr std::int64_t kDefaultUidMin = 1000;
constexpr std::int64_t kDefaultUidMax = 60000;
// Lines of passwd and group are short; a group with thousands of members is not, so the buffer
// grows up to this before the entry counts as unreadable.
constexpr std::size_t kMaxEntryBuffer = 4 * 1024 * 1024;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openForReading(const std::string& path) {
    // "e": close-on-exec, the service starts child processes.
    return File(std::fopen(path.c_str(), "re"));
}

constexpr std::string_view kLineBlanks = " \t\n\r";

// login.defs numbers are read the way the shadow tools read them (strtol with base 0).
std::optional<std::int64_t> parseDefsNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    return static_cast<std::int64_t>(v);
}

std::pair<std::int64_t, std::int64_t> uidRange(const std::string& loginDefs) {
    std::int64_t lo = kDefaultUidMin;
    std::int64_t hi = kDefaultUidMax;
    std::ifstream in(loginDefs);
    std::string line;
    while (in && std::getline(in, line)) {
        std::string_view l = ascii::trim(line, kLineBlanks);
        if (l.empty() || l.front() == '#') continue;
        std::istringstream fields{std::string(l)};
        std::string key;
        std::string value;
        fields >> key >> value;
        auto number = parseDefsNumber(value);
        if (!number) continue;
        if (key == "UID_MIN") lo = *number;
        if (key == "UID_MAX") hi = *number;
    }
    return {lo, hi};
}

bool hasLoginShell(const char* shell) {
    if (shell == nullptr || *shell == '\0') return false;
    std::string_view s(shell);
    auto slash = s.rfind('/');
    std::string_view base = slash == std::string_view::npos ? s : s.substr(slash + 1);
    return !base.empty() && base != "nologin" && base != "false";
}

// Reads every entry with `next`, growing the buffer while an entry does not fit. glibc puts the
// stream back to the start of an entry that did not fit, so the retry reads the same entry.
template <class Entry, class Next, class Take>
bool readEntries(std::FILE* file, Next next, Take take) {
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        Entry entry{};
        Entry* result = nullptr;
        int rc = next(file, &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE) {
            if (buffer.size() >= kMaxEntryBuffer) return false;
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == ENOENT) return true;
        if (rc != 0) return false;
        if (result == nullptr) return true;
        take(*result);
    }
}

struct GroupFacts {
    std::optional<std::int64_t> gid;
    std::set<std::string, std::less<>> members;
};

struct Groups {
    GroupFacts admin;
    GroupFacts guest;
};

std::optional<Groups> readGroups(const LocalAccountsSources& sources) {
    File file = openForReading(sources.groupFile);
    if (!file) {
        log::warn("LocalAccounts: cannot open the group file ", sources.groupFile);
        return std::nullopt;
    }
    Groups groups;
    bool adminSeen = false;
    bool guestSeen = false;
    bool ok = readEntries<struct group>(file.get(), ::fgetgrent_r, [&](const struct group& g) {
        std::string_view name(g.gr_name ? g.gr_name : "");
        GroupFacts* facts = nullptr;
        // The first entry of a name is the one the system uses.
        if (name == sources.adminGroup && !adminSeen) {
            facts = &groups.admin;
            adminSeen = true;
        } else if (name == sources.guestGroup && !guestSeen) {
            facts = &groups.guest;
            guestSeen = true;
        }
        if (facts == nullptr) return;
        facts->gid = static_cast<std::int64_t>(g.gr_gid);
        for (char** m = g.gr_mem; m != nullptr && *m != nullptr; ++m) facts->members.insert(*m);
    });
    if (!ok) {
        log::warn("LocalAccounts: cannot read the group file ", sources.groupFile);
        return std::nullopt;
    }
    return groups;
}

bool isMember(const GroupFacts& group, const std::string& name, std::int64_t gid) {
    if (group.members.count(name) != 0) return true;
    return group.gid && *group.gid == gid;
}

// An icon is named after the account; a name that could leave the folder gets none.
std::optional<std::string> pictureFor(const std::string& iconDirectory, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    std::string path = iconDirectory + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
    return path;
}

std::string firstGecosField(const char* gecos) {
    if (gecos == nullptr) return {};
    std::string_view g(gecos);
    return std::string(g.substr(0, g.find(',')));
}

}  // namespace

LocalAccountsSources LocalAccountsSources::fromDeployment(const Deployment& deployment) {
    LocalAccountsSources s;
    s.passwdFile = deployment.passwdFile();
    s.groupFile = deployment.groupFile();
    s.loginDefs = deployment.loginDefs();
    s.machineIdFile = deployment.machineIdFile();
    s.adminGroup = deployment.adminGroup();
    s.guestGroup = deployment.guestGroup();
    return s;
}

LocalAccounts::LocalAccounts(LocalAccountsSources sources) : sources_(std::move(sources)) {}

std::shared_ptr<LocalAccounts> LocalAccounts::create(LocalAccountsSources sources) {
    return std::make_shared<LocalAccounts>(std::move(sources));
}

std::optional<std::string> LocalAccounts::machineId() const {
    std::ifstream in(sources_.machineIdFile);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    std::string id(ascii::trim(line, kLineBlanks));
    if (id.size() != 32) return std::nullopt;
    if (!std::all_of(id.begin(), id.end(), ascii::isHexDigit)) return std::nullopt;
    return ascii::lowercased(id);
}

std::string LocalAccounts::accountUUID(std::string_view machineId, std::int64_t uid, std::string_view name) {
    static const crypto::Uuid kNamespace = *crypto::Uuid::parse("e30c47c0-151e-4519-81b2-b25afe09c626");
    std::string text = ascii::lowercased(machineId) + ":" + std::to_string(uid) + ":" + std::string(name);
    return crypto::Uuid::nameBased(kNamespace, std::string_view(text)).toString(crypto::HexCase::Upper);
}

std::optional<std::vector<LocalAccount>> LocalAccounts::accounts() const {
    auto machine = machineId();
    if (!machine) {
        log::warn("LocalAccounts: no usable machine id in ", sources_.machineIdFile);
        return std::nullopt;
    }
    auto groups = readGroups(sources_);
    if (!groups) return std::nullopt;
    // Plain names, not a structured binding: clang 14 cannot capture those in a lambda.
    const auto range = uidRange(sources_.loginDefs);
    const std::int64_t uidMin = range.first;
    const std::int64_t uidMax = range.second;

    File file = openForReading(sources_.passwdFile);
    if (!file) {
        log::warn("LocalAccounts: cannot open the passwd file ", sources_.passwdFile);
        return std::nullopt;
    }
    std::vector<LocalAccount> list;
    std::set<std::int64_t> seen;
    bool ok = readEntries<struct passwd>(file.get(), ::fgetpwent_r, [&](const struct passwd& pw) {
        const auto uid = static_cast<std::int64_t>(pw.pw_uid);
        if (pw.pw_name == nullptr || *pw.pw_name == '\0') return;
        if (uid < uidMin || uid > uidMax || !hasLoginShell(pw.pw_shell)) return;
        if (!seen.insert(uid).second) return;
        LocalAccount a;
        a.uid = uid;
        a.gid = static_cast<std::int64_t>(pw.pw_gid);
        a.name = pw.pw_name;
        a.realName = firstGecosField(pw.pw_gecos);
        a.home = pw.pw_dir ? pw.pw_dir : "";
        a.shell = pw.pw_shell;
        a.uuid = accountUUID(*machine, uid, a.name);
        a.isAdmin = isMember(groups->admin, a.name, a.gid);
        a.isGuest = isMember(groups->guest, a.name, a.gid);
        a.picturePath = pictureFor(sources_.iconDirectory, a.name);
        list.push_back(std::move(a));
    });
    if (!ok) {
        log::warn("LocalAccounts: cannot read the passwd file ", sources_.passwdFile);
        return std::nullopt;
    }
    return list;
}

std::optional<LocalAccount> LocalAccounts::accountForUid(std::int64_t uid) const {
    auto list = accounts();
    if (!list) return std::nullopt;
    for (auto& a : *list) {
        if (a.uid == uid) return std::move(a);
    }
    return std::nullopt;
}

std::optional<LocalAccount> LocalAccounts::accountNamed(std::string_view name) const {
    auto list = accounts();
    if (!list) return std::nullopt;
    for (auto& a : *list) {
        if (a.name == name) return std::move(a);
    }
    return std::nullopt;
}

}  // namespace kavlo
