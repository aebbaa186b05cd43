#include "apps/helper/AdminHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <utility>

#include "platform/crypto/Crypto.h"
#include "platform/deployment/Deployment.h"
#include "platform/file/UniqueFd.h"
#include "platform/process/FoundProcess.h"
#include "platform/process/Process.h"
#include "platform/process/ProcessTable.h"
#include "platform/tls/Certificate.h"
#include "platform/tls/SystemTrust.h"
#include "platform/value/PropertyList.h"

namespace kavlo::admin {

namespace fs = std::filesystem;

namespace {

// What the service and its updater keep, as system paths (below the root).
constexpr const char* kProductFolder = "/Library/Kavlo";
constexpr const char* kKeychains = "/Library/Kavlo/Keychains";
constexpr const char* kUpdatesFolder = "/Library/Kavlo/Updates";
constexpr const char* kLogFolder = "/var/log/Kavlo";
constexpr const char* kLogFile = "/var/log/kavlo.log";
constexpr const char* kAutostartFolder = "/etc/xdg/autostart";
constexpr const char* kSocketWants = "/etc/systemd/system/sockets.target.wants";
// The updater's download index: {KavloUpdateIndex: [{KavloUpdatePath, KavloUpdateSHA256, …}]}.
constexpr const char* kUpdateIndex = "ProductionUpdateInfo.plist";
constexpr const char* kIndexKey = "KavloUpdateIndex";
constexpr const char* kPathKey = "KavloUpdatePath";
constexpr const char* kSHA256Key = "KavloUpdateSHA256";
// The label the service trusts its root under.
constexpr const char* kServiceRootLabel = "com.kavlo.service";
constexpr std::uint64_t kMaxIndexBytes = 10 << 20;

// The settings a direct run (as root, not through pkexec) may give.
constexpr const char* kToolSettings[] = {"KAVLO_ROOT",
                                         "KAVLO_SYSTEMCTL",
                                         "KAVLO_NFT",
                                         "KAVLO_UPDATE_CA_CERTIFICATES",
                                         "KAVLO_PACKAGE_TOOL",
                                         "KAVLO_SYSTEMD_RUN",
                                         "KAVLO_RESOURCE_DIR",
                                         "KAVLO_NOTIFIER_APPLICATION",
                                         "KAVLO_SORVEL_NOTIFIER_APPLICATION"};

std::string valueOr(const std::map<std::string, std::string>& env, const char* name, std::string fallback) {
    auto it = env.find(name);
    return it == env.end() || it->second.empty() ? std::move(fallback) : it->second;
}

bool isRootOwnedRegular(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isRootOwnedFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<AdminOptions> AdminOptions::fromEnvironment(const std::map<std::string, std::string>& environment,
                                                          const fs::path& ownFolder, std::string& refusal) {
    const bool viaPkexec = environment.count("PKEXEC_UID") > 0;
    if (viaPkexec) {
        // pkexec clears the environment; a KAVLO_* variable that got through would steer root.
        for (const auto& [name, value] : environment) {
            if (name.rfind("KAVLO_", 0) == 0) {
                refusal = "started by pkexec with " + name + " set; refusing to run";
                return std::nullopt;
            }
        }
    }
    AdminOptions o;
    const auto setting = [&](const char* name, std::string fallback) {
        return viaPkexec ? fallback : valueOr(environment, name, std::move(fallback));
    };
    o.root = setting("KAVLO_ROOT", "/");
    if (o.root.empty() || o.root.front() != '/' || o.root.find("..") != std::string::npos) {
        refusal = "KAVLO_ROOT must be an absolute path without \"..\"";
        return std::nullopt;
    }
    while (o.root.size() > 1 && o.root.back() == '/') o.root.pop_back();
    o.systemctl = setting("KAVLO_SYSTEMCTL", o.systemctl);
    o.nft = setting("KAVLO_NFT", o.nft);
    o.updateCaCertificates = setting("KAVLO_UPDATE_CA_CERTIFICATES", o.updateCaCertificates);
    o.packageTool = setting("KAVLO_PACKAGE_TOOL", o.packageTool);
    o.systemdRun = setting("KAVLO_SYSTEMD_RUN", o.systemdRun);
    o.dataDir = setting("KAVLO_RESOURCE_DIR", Deployment::installedDataDir());
    // The notifiers are installed beside the helper.
    o.newer = {"kavlo-service.socket", "kavlo-service.service", "kavlo-notifier.desktop",
               setting("KAVLO_NOTIFIER_APPLICATION", (ownFolder / "KavloNotifier").string())};
    o.older = {"kavlo-sorvel-service.socket", "kavlo-sorvel-service.service", "kavlo-sorvel-notifier.desktop",
               setting("KAVLO_SORVEL_NOTIFIER_APPLICATION", (ownFolder / "KavloSorvelNotifier").string())};
    (void)kToolSettings;
    return o;
}

AdminHelper::AdminHelper(AdminOptions options, std::ostream& out, std::ostream& err, int acknowledgementFd)
    : options_(std::move(options)), out_(out), err_(err), acknowledgementFd_(acknowledgementFd) {}

const std::vector<std::string>& AdminHelper::actions() {
    static const std::vector<std::string> names = {"reload-service", "trust-root", "install-update",   "uninstall",
                                                   "to-older",       "to-newer",   "use-older-service"};
    return names;
}

int AdminHelper::run(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return fail("no action given", kUsage);
    const std::string& action = arguments.front();
    const std::size_t wanted = action == "install-update" ? 2 : 1;
    if (arguments.size() != wanted) {
        return fail(action == "install-update" ? "install-update takes exactly one package path"
                                               : "\"" + action + "\" takes no arguments",
                    kUsage);
    }
    if (action == "reload-service") return reloadService();
    if (action == "trust-root") return trustRoot();
    if (action == "install-update") return installUpdate(arguments[1]);
    if (action == "uninstall") return uninstall();
    if (action == "to-older") return switchEdition(true, false);
    if (action == "to-newer") return switchEdition(false, false);
    if (action == "use-older-service") return switchEdition(true, true);
    return fail("unknown action \"" + action + "\"", kUsage);
}

// --- Actions -------------------------------------------------------------------------------------

int AdminHelper::reloadService() {
    step(1);
    const EditionUnits& active = enabledOlderEdition() ? options_.older : options_.newer;
    if (!runCommand(options_.systemctl, {"restart", active.service})) return fail("the service did not restart");
    return kSucceeded;
}

int AdminHelper::trustRoot() {
    step(1);
    // Only the root the service itself installed, never a file someone hands in.
    Deployment deployment({{"KAVLO_ROOT", options_.root}});
    SystemTrust trust(deployment, SystemTrustOptions{options_.updateCaCertificates});
    const fs::path file = trust.pathForLabel(kServiceRootLabel);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !isRootOwnedRegular(st)) {
        return fail("the service has not installed its root (" + file.string() + ")");
    }
    const auto pem = trust.findRoot(kServiceRootLabel);
    if (!pem || !tls::Certificate::fromPem(*pem)) return fail("the service's root file holds no certificate");
    step(2);
    if (auto error = trust.rebuildBundle())
        return fail("the trust store was not rebuilt: " + error->localizedDescription());
    return kSucceeded;
}

int AdminHelper::installUpdate(const std::string& path) {
    step(1);
    const fs::path folder = below(kUpdatesFolder);
    const fs::path package(path);
    // Only a file directly in the updates folder, by its plain name.
    if (!package.is_absolute() || package.parent_path() != folder || package.filename().empty() ||
        package.filename().string().front() == '.') {
        return fail("the package is not in the updates folder " + folder.string(), kBadPackage);
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !isRootOwnedFolder(st)) {
        return fail("the updates folder is not root's own", kBadPackage);
    }
    UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !isRootOwnedRegular(st)) {
        return fail("the package is not a regular file of root's", kBadPackage);
    }

    // The digest the updater recorded when it stored the package.
    const fs::path indexFile = folder / kUpdateIndex;
    struct stat ist {};
    std::string indexBytes;
    if (::lstat(indexFile.c_str(), &ist) == 0 && isRootOwnedRegular(ist) &&
        static_cast<std::uint64_t>(ist.st_size) <= kMaxIndexBytes) {
        std::ifstream in(indexFile, std::ios::binary);
        indexBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    PropertyListLimits limits;
    limits.maxBytes = kMaxIndexBytes;
    const PlistResult index = PropertyList::parse(indexBytes, limits);
    std::optional<std::string> recorded;
    if (index) {
        const Value* entries = index.value.find(kIndexKey);
        if (entries && entries->asArray()) {
            for (const Value& entry : *entries->asArray()) {
                const std::string* p = entry.stringFor(kPathKey);
                const std::string* digest = entry.stringFor(kSHA256Key);
                if (p && digest && *p == package.string()) recorded = *digest;
            }
        }
    }
    if (!recorded) return fail("the updater recorded no digest for " + package.string(), kBadPackage);
    crypto::Sha256 hash;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) return fail("cannot read the package", kBadPackage);
        if (n == 0) break;
        hash.update(crypto::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (crypto::hexEncode(hash.final(), crypto::HexCase::Lower) != *recorded) {
        return fail("the package's SHA-256 differs from the one the updater recorded", kBadPackage);
    }
    step(2);
    if (!runCommand(options_.packageTool, {"--install", package.string()})) return fail("the package did not install");
    return kSucceeded;
}

int AdminHelper::uninstall() {
    // Step 1: the application now sends "uninstall" (the service checks the device out) and says
    // so on our standard input; the service must still run for it.
    step(1);
    pollfd p{acknowledgementFd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(options_.acknowledgementSeconds * 1000));
    char answer[64];
    if (ready != 1 || ::read(acknowledgementFd_, answer, sizeof answer) <= 0) {
        err_ << "kavlo-admin: the application did not confirm the check-out; going on" << std::endl;
    }
    step(2);
    if (!stopEdition(options_.newer) || !stopEdition(options_.older)) return fail("the services did not stop");
    step(3);
    bool removed = true;
    for (const char* path : {kProductFolder, kLogFolder, kLogFile}) removed = removeProductPath(path) && removed;
    for (const EditionUnits* units : {&options_.newer, &options_.older}) {
        removed = removeProductPath(std::string(kAutostartFolder) + "/" + units->notifierEntry) && removed;
        endNotifiers(units->notifier);
    }
    removed = removeServiceRoot() && removed;
    if (!removed) return fail("not every file of the product could be removed");
    step(4);
    return kSucceeded;
}

int AdminHelper::switchEdition(bool toOlder, bool servicesOnly) {
    const EditionUnits& from = toOlder ? options_.newer : options_.older;
    const EditionUnits& to = toOlder ? options_.older : options_.newer;
    int n = 0;
    step(++n);
    if (!stopEdition(from)) return fail("the running service did not stop");
    if (!servicesOnly) {
        step(++n);
        // The next service makes a new root and a new store of secrets.
        if (!removeProductPath(kKeychains) || !removeServiceRoot()) return fail("the old secrets were not removed");
        step(++n);
        if (!removeProductPath(std::string(kAutostartFolder) + "/" + from.notifierEntry)) {
            return fail("the old notifier's autostart entry was not removed");
        }
        const fs::path source = fs::path(options_.dataDir) / "autostart" / to.notifierEntry;
        const fs::path target = below(std::string(kAutostartFolder) + "/" + to.notifierEntry);
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail("the notifier's autostart entry was not installed: " + ec.message());
        step(++n);
        endNotifiers(from.notifier);
    }
    step(++n);
    if (!startEdition(to)) return fail("the other service did not start");
    if (!servicesOnly) {
        step(++n);
        startNotifierInSessions(to.notifier);
    }
    return kSucceeded;
}

// --- Pieces --------------------------------------------------------------------------------------

void AdminHelper::step(int n) { out_ << "step " << n << std::endl; }

int AdminHelper::fail(const std::string& message, int code) {
    err_ << "kavlo-admin: " << message << std::endl;
    return code;
}

fs::path AdminHelper::below(const std::string& systemPath) const {
    return options_.root == "/" ? fs::path(systemPath) : fs::path(options_.root + systemPath);
}

bool AdminHelper::runCommand(const std::string& program, std::vector<std::string> arguments, bool mayFail) {
    ProcessOptions run;
    run.program = program;
    run.arguments = std::move(arguments);
    run.timeoutSeconds = 300;
    run.environment = childEnvironment();
    const ProcessResult result = Process::runSync(std::move(run));
    if (result.succeeded()) return true;
    if (!mayFail) {
        err_ << "kavlo-admin: " << program << " failed"
             << (result.error ? ": " + result.error->localizedDescription() : "") << result.standardError << std::endl;
    }
    return false;
}

bool AdminHelper::stopEdition(const EditionUnits& units) {
    return runCommand(options_.systemctl, {"disable", "--now", units.socket, units.service}) && removeRedirectTable();
}

bool AdminHelper::startEdition(const EditionUnits& units) {
    return runCommand(options_.systemctl, {"enable", "--now", units.socket}) &&
           runCommand(options_.systemctl, {"start", units.service});
}

bool AdminHelper::removeRedirectTable() {
    // Only the product's own table; the rest of the machine's packet filter stays as it is.
    if (!runCommand(options_.nft, {"list", "table", "inet", "kavlo"}, true)) return true;
    return runCommand(options_.nft, {"delete", "table", "inet", "kavlo"});
}

bool AdminHelper::removeProductPath(const std::string& systemPath) {
    const fs::path target = below(systemPath);
    // Every folder on the way must be a real folder: a link there would aim the removal elsewhere.
    fs::path walked = options_.root == "/" ? fs::path("/") : fs::path(options_.root);
    for (const auto& part : fs::path(systemPath).relative_path().parent_path()) {
        walked /= part;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0) return true;  // nothing there to remove
        if (!S_ISDIR(st.st_mode)) {
            err_ << "kavlo-admin: " << walked.string() << " is not a folder; " << target.string() << " is left"
                 << std::endl;
            return false;
        }
    }
    // remove_all removes a link as a link and never descends through one.
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) {
        err_ << "kavlo-admin: cannot remove " << target.string() << ": " << ec.message() << std::endl;
        return false;
    }
    return true;
}

bool AdminHelper::removeServiceRoot() {
    Deployment deployment({{"KAVLO_ROOT", options_.root}});
    SystemTrust trust(deployment, SystemTrustOptions{options_.updateCaCertificates});
    if (auto error = trust.removeRoot(kServiceRootLabel)) {
        err_ << "kavlo-admin: the service's root is still trusted: " << error->localizedDescription() << std::endl;
        return false;
    }
    return true;
}

void AdminHelper::endNotifiers(const std::string& executable) {
    // Every user's running notifier of that edition, by its executable, through a pidfd.
    ProcessTable table;
    for (pid_t pid : table.allPids()) {
        const auto info = table.lookup(pid);
        if (!info || !info->executablePath || *info->executablePath != executable) continue;
        if (auto found = FoundProcess::open(pid, info->startTime, executable)) found->signal(SIGTERM);
    }
}

void AdminHelper::startNotifierInSessions(const std::string& executable) {
    // Each user with a graphical session gets the notifier now; the others at their next login.
    uid_t* uids = nullptr;
    const int count = sd_get_uids(&uids);
    for (int i = 0; i < count; ++i) {
        char** sessions = nullptr;
        const int n = sd_uid_get_sessions(uids[i], 1, &sessions);
        bool graphical = false;
        for (int j = 0; j < n; ++j) {
            char* type = nullptr;
            if (sd_session_get_type(sessions[j], &type) >= 0 && type) {
                const std::string t(type);
                graphical = graphical || t == "x11" || t == "wayland";
            }
            std::free(type);
            std::free(sessions[j]);
        }
        std::free(sessions);
        const passwd* account = ::getpwuid(uids[i]);
        if (!graphical || !account) continue;
        runCommand(options_.systemdRun,
                   {"--user", "--machine=" + std::string(account->pw_name) + "@", "--collect", executable}, true);
    }
    std::free(uids);
}

bool AdminHelper::enabledOlderEdition() const {
    struct stat st {};
    return ::lstat(below(std::string(kSocketWants) + "/" + options_.older.socket).c_str(), &st) == 0;
}

}  // namespace kavlo::admin
