#pragma once

// The older control application's typed interface (KavloSorvel-For-Mac) and its two records that
// differ from the newer application's: the launch arguments (no account-to-profile pairs) and the
// status reply with the account's migration status. Same connection, its own command table; only
// "login" makes a new connection when the service closed the old one.
//
// Operations are called on the main thread; every completion runs there once.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/KavloFilterStatus.h"
#include "client/KavloProfile.h"
#include "client/KavloProfileUID.h"
#include "client/UIConnection.h"
#include "client/UIInterface.h"
#include "platform/base/Mutex.h"

namespace kavlo::ui::sorvel {

// Command indexes of the older control application's table.
enum Command : int {
    kInitializeCommand = 0,
    kLoginCommand = 1,
    kMapCommand = 2,
    kStatusCommand = 3,
    kKeepAliveCommand = 4,
    kSyncNowCommand = 5,
    kUpdateCheckCommand = 6,
    kNotifierStateCommand = 7,
    kAutoUpdateCheckCommand = 8,
    kAutoUpdateDownloadCommand = 9,
    kSendDiagnosticsCommand = 10,
    kUseStagingCommand = 11,
    kUninstallCommand = 12,
};

struct LoginArguments {
    std::optional<std::string> userEmail;     // "-u"
    std::optional<std::string> userPassword;  // "-p -": the hash, read from standard input
    // "-p" was given the hash itself (readable by every local user): not used.
    bool passwordOnCommandLine = false;
};

// From an argument list whose first element is the program path. Stops at the first argument
// that is neither "-u" nor "-p". "-p -" reads the first line of `passwordInput` (once).
LoginArguments parseArguments(const std::vector<std::string>& arguments, std::istream* passwordInput = nullptr);

struct KavloFilterStatus : ui::KavloFilterStatus {
    // The reply's top-level "migrationStatus", only while the account has one.
    std::optional<std::string> migrationStatus;
};

class UIInterface : public UIConnectionDelegate, public std::enable_shared_from_this<UIInterface> {
public:
    using ErrorCompletion = std::function<void(OptError error)>;
    using LoginCompletion =
        std::function<void(std::vector<KavloProfilePtr> profiles, KavloMapping mapping, OptError error)>;
    using StatusCompletion = std::function<void(std::shared_ptr<KavloFilterStatus> status, OptError error)>;

    // Connects at once; the command table is always the older application's.
    static std::shared_ptr<UIInterface> create(UIInterfaceOptions options = {});
    ~UIInterface() override = default;

    std::shared_ptr<UIConnection> connection() const;

    // Makes a new connection when there is none. Always takes the request (true).
    bool loginWithEmail(const std::string& email, const std::string& md5Passwd, LoginCompletion completion);
    // The rest answer code 8 at once without a connection. Ids of 0 and below name no account.
    void statusWithUID(std::int64_t uid, StatusCompletion completion);
    void updateMapping(const KavloMapping& mapping, ErrorCompletion completion);
    void setNotifierState(bool show, ErrorCompletion completion);
    void setAutoUpdateCheckState(bool enabled, ErrorCompletion completion);
    void setAutoUpdateDownloadState(bool enabled, ErrorCompletion completion);
    void setSendDiagnosticsState(bool send, ErrorCompletion completion);
    void setStagingState(bool enabled, ErrorCompletion completion);
    void uninstallKavloWithCompletionHandler(ErrorCompletion completion);

    void didCloseUIConnection(const std::shared_ptr<UIConnection>& connection) override;

    static std::shared_ptr<KavloFilterStatus> readStatusReply(const Dictionary& response);

private:
    explicit UIInterface(UIInterfaceOptions options);
    std::shared_ptr<UIConnection> makeConnection();
    void sendOrClosed(int command, std::optional<Dictionary> params, ErrorCompletion completion);

    const UIInterfaceOptions options_;
    mutable Mutex mutex_;
    std::shared_ptr<UIConnection> connection_ GUARDED_BY(mutex_);
};

}  // namespace kavlo::ui::sorvel
