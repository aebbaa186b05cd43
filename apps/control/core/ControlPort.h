#pragma once

// The control commands the screens send, as the screens see them. Every completion runs on the
// GUI thread, exactly once, and no call waits for the connection: the application's
// implementation hands the call to the control client off the GUI thread; tests give a fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/KavloFilterStatus.h"
#include "client/UIInterface.h"

namespace kavlo::control {

// The settings screen's four switches, each its own command.
enum class ServiceSwitch { notifier, checkUpdates, downloadUpdates, sendDiagnostics };

// What "enableparentmode" starts: until `endDate` (seconds since 2001), or with `parameter`
// "sleep" or "shutdown" until that event.
struct ParentModeStart {
    double endDate = 0;
    std::optional<std::string> parameter;
    std::string durationString;
    std::string profileId;
    std::string uid;
    std::string uuid;
};

// What "addchild" sends: the texts as the add-child screen made them and the picture's PNG.
struct AddChildRequest {
    std::string name;
    std::string age;
    std::string dob;
    std::string filterLevel;
    std::string timezone;
    std::optional<Data> imageData;
};

class ControlPort {
public:
    using StatusCompletion = std::function<void(std::shared_ptr<ui::KavloFilterStatus> status, OptError error)>;
    using LoginCompletion = std::function<void(ui::LoginReply reply, OptError error)>;
    using ErrorCompletion = std::function<void(OptError error)>;
    using ReplyCompletion = std::function<void(std::optional<Dictionary> reply, OptError error)>;

    virtual ~ControlPort() = default;
    // "status" for the account of `uid` (0 and below: no account named).
    virtual void status(std::int64_t uid, StatusCompletion completion) = 0;
    virtual void firstLogin(const std::string& email, const std::string& md5, LoginCompletion completion) = 0;
    virtual void migrateLogin(const std::string& email, const std::string& md5, LoginCompletion completion) = 0;
    virtual void updateMapping(const ui::KavloMapping& mapping, ErrorCompletion completion) = 0;
    virtual void resetPassword(const std::string& email, ErrorCompletion completion) = 0;
    // "notifierstate", "autoupdatecheck", "autoupdatedownload" or "senddiagnostics".
    virtual void setSwitch(ServiceSwitch which, bool on, ErrorCompletion completion) = 0;
    // "uninstall": the service checks the computer out of device management.
    virtual void uninstall(ErrorCompletion completion) = 0;
    // "updatecheck": a check of the update feed, or with `download` the download of the known update.
    virtual void updateCheck(bool download, ErrorCompletion completion) = 0;

    // "enableparentmode": starts parent mode for an account, or with "stop" as its only
    // parameter ends it for the account at the console.
    virtual void enableParentMode(const ParentModeStart& start, ErrorCompletion completion) = 0;
    virtual void stopParentMode(ErrorCompletion completion) = 0;
    // "login": signs in again, which registers an unregistered computer.
    virtual void login(const std::string& email, const std::string& md5, LoginCompletion completion) = 0;
    virtual void addChild(const AddChildRequest& child, ReplyCompletion completion) = 0;
};

// The control client's error code for a session that is gone.
inline constexpr std::int64_t kSessionGoneCode = 8;
inline constexpr std::int64_t kOtherEditionCode = 600;

}  // namespace kavlo::control
