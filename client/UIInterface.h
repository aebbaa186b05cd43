#pragma once

// The control application's typed interface to the service: one operation per control command
// the screens need, each building the parameters, sending the command through its UIConnection
// and turning the reply into records. It owns the connection, is its delegate, and makes a new
// one when the service has closed the old one.
//
// Operations are called on the main thread; every completion runs there once (the code-8
// answer of an operation that needs a connection synchronously, every other one later).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/KavloFilterStatus.h"
#include "client/KavloProfile.h"
#include "client/KavloProfileUID.h"
#include "client/UIConnection.h"
#include "platform/base/Mutex.h"

namespace kavlo::ui {

// Parent mode as a login reply reports it. Empty (no profile) when the reply's parent-mode list
// names nothing.
struct ParentModeRecord {
    // The profile, with `uid` the account's user id in parent mode (the reply's "key").
    KavloProfileUIDPtr profile;
    std::optional<std::string> key;       // that account's UUID
    std::optional<std::string> duration;  // the duration text
    std::optional<Value> endDate;         // none for "System Sleep"
};

// What the login replies give.
struct LoginReply {
    // By identifier, in the order of their first appearance in the reply.
    std::vector<KavloProfilePtr> profiles;
    KavloMapping mapping;
    std::optional<ParentModeRecord> parentMode;
    // "firstlogin" only.
    std::optional<std::string> accountThumbnail;
    std::optional<std::string> accountName;
};

struct UIInterfaceOptions {
    std::string host = kDefaultControlHost;
    std::int64_t port = kDefaultControlPort;
    UIConnectionOptions connection;
};

class UIInterface : public UIConnectionDelegate, public std::enable_shared_from_this<UIInterface> {
public:
    using ErrorCompletion = std::function<void(OptError error)>;
    using LoginCompletion = std::function<void(std::vector<KavloProfilePtr> profiles, KavloMapping mapping,
                                               std::optional<ParentModeRecord> parentMode, OptError error)>;
    using FirstLoginCompletion = std::function<void(
        std::vector<KavloProfilePtr> profiles, KavloMapping mapping, std::optional<ParentModeRecord> parentMode,
        std::optional<std::string> accountThumbnail, std::optional<std::string> accountName, OptError error)>;
    using StatusCompletion = std::function<void(std::shared_ptr<KavloFilterStatus> status, OptError error)>;
    using ReplyCompletion = std::function<void(std::optional<Dictionary> reply, OptError error)>;

    using Options = UIInterfaceOptions;

    // Connects at once.
    static std::shared_ptr<UIInterface> create(Options options = {});
    ~UIInterface() override = default;

    // The current connection; none after the service closed it and before an operation that
    // makes a new one.
    std::shared_ptr<UIConnection> connection() const;

    // Operations that make a new connection when there is none.
    bool firstLoginWithEmail(const std::string& email, const std::string& md5Passwd, FirstLoginCompletion completion);
    bool loginWithEmail(const std::string& email, const std::string& md5Passwd, LoginCompletion completion);
    bool migrateLoginWithEmail(const std::string& email, const std::string& md5Passwd, LoginCompletion completion);
    // Ids of 0 and below ask without naming an account.
    void statusWithUID(std::int64_t uid, StatusCompletion completion);
    void addChildWithName(std::optional<Value> name, std::optional<Value> age, std::optional<Value> dob,
                          std::optional<Value> filterLevel, std::optional<Value> timezone,
                          std::optional<Data> imageData, ReplyCompletion completion);
    void forgotPasswordForEmailID(std::optional<std::string> email, ErrorCompletion completion);

    // Operations that answer code 8 at once when there is no connection.
    void updateMapping(const KavloMapping& mapping, ErrorCompletion completion);
    void setNotifierState(bool show, ErrorCompletion completion);
    void setAutoUpdateCheckState(bool enabled, ErrorCompletion completion);
    void setAutoUpdateDownloadState(bool enabled, ErrorCompletion completion);
    void setSendDiagnosticsState(bool send, ErrorCompletion completion);
    void uninstallKavloWithCompletionHandler(ErrorCompletion completion);
    void enableParentModeTill(Value endDate, std::optional<std::string> parameter,
                              std::optional<std::string> durationString, std::optional<std::string> profileID,
                              std::optional<std::string> uid, std::optional<std::string> uuid,
                              ErrorCompletion completion);
    void stopParentModeWithParameter(std::optional<std::string> parameter, ErrorCompletion completion);

    void didCloseUIConnection(const std::shared_ptr<UIConnection>& connection) override;

    // The readers and writers behind the operations.
    static LoginReply readLoginReply(const Dictionary& response, bool firstLogin);
    static std::shared_ptr<KavloFilterStatus> readStatusReply(const Dictionary& response);
    // The "mapping" list of "map": entries whose profile has an identifier and which carry the
    // account's user id.
    static Array mappingParameters(const KavloMapping& mapping);

private:
    explicit UIInterface(Options options);

    std::shared_ptr<UIConnection> makeConnection();
    // The connection, made when there is none.
    std::shared_ptr<UIConnection> connectionOrNew();
    void loginCommand(int command, const std::string& email, const std::string& md5Passwd,
                      std::function<void(LoginReply, OptError)> completion);
    // Sends on the current connection, or answers code 8 at once without one.
    void sendOrClosed(int command, std::optional<Dictionary> params, ErrorCompletion completion);

    const Options options_;
    mutable Mutex mutex_;
    std::shared_ptr<UIConnection> connection_ GUARDED_BY(mutex_);
};

}  // namespace kavlo::ui
