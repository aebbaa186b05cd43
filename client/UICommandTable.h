#pragma once

// The command tables of the five applications that talk to the service's control port. Each
// application selects its table once; only a command's name travels, its index is the
// application's own.

#include <cstddef>
#include <string_view>
#include <vector>

namespace kavlo::ui {

struct UICommandSpec {
    const char* name;
    bool hash;           // the request carries the "hash" field
    bool tokenAdded;     // the request carries "user" {"token"} while a token is held
    bool tokenRequired;  // refused (code 4) on an idle connection while no token is held
    bool tokenTaken;     // a good reply's "user" -> "token" becomes the held token
};

class UICommandTable {
public:
    // The newer control application (Kavlo-For-Mac), used through UIInterface.
    static const UICommandTable& kavloForMac();
    // The older control application (KavloSorvel-For-Mac).
    static const UICommandTable& kavloSorvelForMac();
    // The status notifiers.
    static const UICommandTable& kavloNotifier();
    static const UICommandTable& kavloSorvelNotifier();
    // The lock application.
    static const UICommandTable& horalux();
    // All five, for tests and tools.
    static const std::vector<const UICommandTable*>& all();

    std::string_view name() const { return name_; }
    std::size_t size() const { return commands_.size(); }
    // None for an index outside the table.
    const UICommandSpec* command(long index) const;
    // The index of a name, or -1.
    int indexOf(std::string_view commandName) const;
    // What the keep-alive timer queues.
    int keepAliveCommand() const { return keepAlive_; }
    // A reply error keeps its "domain" (else "KavloUI"); false: always "KavloUI".
    bool errorDomainFromReply() const { return errorDomainFromReply_; }

    // Every table starts with "initialize".
    static constexpr int kInitializeIndex = 0;

private:
    UICommandTable(const char* name, std::vector<UICommandSpec> commands, int keepAlive, bool errorDomainFromReply);

    const char* name_;
    std::vector<UICommandSpec> commands_;
    int keepAlive_;
    bool errorDomainFromReply_;
};

// Command indexes of Kavlo-For-Mac.
enum KavloForMacCommand : int {
    kInitializeCommand = 0,
    kLoginCommand = 1,
    kFirstLoginCommand = 2,
    kMigrateLoginCommand = 3,
    kRegisterCommand = 4,
    kMapCommand = 5,
    kStatusCommand = 6,
    kKeepAliveCommand = 7,
    kSyncNowCommand = 8,
    kUpdateCheckCommand = 9,
    kNotifierStateCommand = 10,
    kAutoUpdateCheckCommand = 11,
    kAutoUpdateDownloadCommand = 12,
    kSendDiagnosticsCommand = 13,
    kUseStagingCommand = 14,
    kUninstallCommand = 15,
    kEnableParentModeCommand = 16,
    kResetPasswordCommand = 17,
    kAddChildCommand = 18,
};

}  // namespace kavlo::ui
