#pragma once

// kavlo-admin: the one privileged helper of the applications, run through pkexec. A closed set of
// actions, each a fixed sequence of steps; every command is run with an argv (never a shell),
// progress goes out as "step N" lines on standard output, and a failure ends the run with a
// message and a non-zero exit. It removes only the product's own files and never follows a
// symbolic link while removing; of the packet filter it deletes only the table "inet kavlo".
//
// Started by pkexec (PKEXEC_UID set) it takes nothing from its environment: any KAVLO_* variable
// then refuses the run. Run directly by root (the tests), KAVLO_ROOT and the tool paths count.

#include <sys/types.h>

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavlo::admin {

enum ExitCode : int {
    kSucceeded = 0,
    kStepFailed = 1,
    kUsage = 2,       // an unknown action, a missing or extra argument
    kRefused = 3,     // not root, or settings given under pkexec
    kBadPackage = 4,  // install-update: the file is not one the updater stored and recorded
};

// The two editions' system units and notifiers.
struct EditionUnits {
    std::string socket;
    std::string service;
    std::string notifierEntry;  // the autostart entry's file name
    std::string notifier;       // the notifier's executable
};

struct AdminOptions {
    std::string root = "/";  // KAVLO_ROOT
    std::string systemctl = "/usr/bin/systemctl";
    std::string nft = "/usr/sbin/nft";
    std::string updateCaCertificates = "/usr/sbin/update-ca-certificates";
    std::string packageTool = "/usr/bin/dpkg";
    std::string systemdRun = "/usr/bin/systemd-run";
    // Where the autostart entries of both notifiers are kept ("autostart" of the data folder).
    std::string dataDir;
    EditionUnits newer;
    EditionUnits older;
    // How long uninstall waits for the application's word that it sent "uninstall".
    double acknowledgementSeconds = 10;

    // From the environment (`environment` of this process) and the helper's own folder; an
    // error text when the environment is refused.
    static std::optional<AdminOptions> fromEnvironment(const std::map<std::string, std::string>& environment,
                                                       const std::filesystem::path& ownFolder, std::string& refusal);
};

class AdminHelper {
public:
    AdminHelper(AdminOptions options, std::ostream& out, std::ostream& err, int acknowledgementFd = 0);

    // argv without the program: the action and its arguments.
    int run(const std::vector<std::string>& arguments);

    static const std::vector<std::string>& actions();

private:
    int reloadService();
    int trustRoot();
    int installUpdate(const std::string& path);
    int uninstall();
    int switchEdition(bool toOlder, bool servicesOnly);

    void step(int n);
    bool runCommand(const std::string& program, std::vector<std::string> arguments, bool mayFail = false);
    // Stops and disables an edition's units and removes the redirect table if it is there.
    bool stopEdition(const EditionUnits& units);
    bool startEdition(const EditionUnits& units);
    bool removeRedirectTable();
    // Removes a product path below the root: never through a symbolic link in the path, and a
    // link inside it is removed as a link.
    bool removeProductPath(const std::string& systemPath);
    bool removeServiceRoot();
    void endNotifiers(const std::string& executable);
    void startNotifierInSessions(const std::string& executable);
    bool enabledOlderEdition() const;
    std::filesystem::path below(const std::string& systemPath) const;
    int fail(const std::string& message, int code = kStepFailed);

    AdminOptions options_;
    std::ostream& out_;
    std::ostream& err_;
    int acknowledgementFd_;
};

}  // namespace kavlo::admin
