#pragma once

// The control commands of the older control application as its screens see them. Every
// completion runs on the GUI thread exactly once and no call waits for the connection: the
// program's implementation hands each call to the control client off the GUI thread; tests give
// a fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/SorvelUIInterface.h"

namespace kavlo::sorvel {

// The settings page's switches, each its own command.
enum class SettingSwitch { notifier, checkUpdates, downloadUpdates, sendDiagnostics, staging };

class SorvelPort {
public:
    using StatusCompletion = std::function<void(std::shared_ptr<ui::sorvel::KavloFilterStatus> status, OptError error)>;
    using LoginCompletion =
        std::function<void(std::vector<ui::KavloProfilePtr> profiles, ui::KavloMapping mapping, OptError error)>;
    using ErrorCompletion = std::function<void(OptError error)>;

    virtual ~SorvelPort() = default;
    virtual void status(std::int64_t uid, StatusCompletion completion) = 0;
    virtual void login(const std::string& email, const std::string& md5, LoginCompletion completion) = 0;
    virtual void updateMapping(const ui::KavloMapping& mapping, ErrorCompletion completion) = 0;
    virtual void setSwitch(SettingSwitch which, bool on, ErrorCompletion completion) = 0;
    virtual void uninstall(ErrorCompletion completion) = 0;
};

// The control client's error code for a connection that is gone (the service is not running, or
// the session ended).
inline constexpr std::int64_t kClosedCode = 8;

}  // namespace kavlo::sorvel
