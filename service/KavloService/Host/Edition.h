#pragma once

// What tells the two editions' services apart, handed to the one composition root: the names the
// service goes by, which optional components it builds, how its lock program is started, its
// account back end and its control command set. Each edition's program builds its descriptor
// (the newer one in KavloServiceRest.cpp, the older one in service2/); the shared code reads only
// this.

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Executor.h"
#include "service/KavloService/Accounts/AccountVariant.h"
#include "service/KavloService/ScreenTime/LockControl.h"
#include "service/KavloService/WebServices/AccountBackend.h"
#include "service/KavloService/WebServices/WebServiceSettings.h"

namespace kavlo {

class ControlCommandSet;
class Deployment;
class ScreenTime;
class KavloDevice;

// What an account back end is made from.
struct AccountBackendInputs {
    const Deployment* deployment = nullptr;
    WebServiceSettings settings;
    std::shared_ptr<KavloDevice> device;
    ExecutorPtr mainQueue;
    ClockPtr clock;
};

// The back end, and what sets it up once the service starts (may be empty).
struct AccountBackendParts {
    std::shared_ptr<AccountBackend> backend;
    std::function<void()> setUp;
};

struct Edition {
    // The service's systemd unit stands for this label.
    std::string daemonLabel;
    // The distributed notification of a changed state.
    std::string statusChangedName;
    bool hasParentMode = true;
    // Usage counting and upload.
    bool hasScreenTimeUsage = true;
    LockLaunchForm lockLaunch = LockLaunchForm::named;
    // Required: the account back end.
    std::function<AccountBackendParts(const AccountBackendInputs&)> makeAccountBackend;
    // None: the newer command set.
    std::shared_ptr<const ControlCommandSet> commandSet;
    // None: the newer account's stored form and sign-in steps.
    AccountVariantPtr accountVariant;
    // None: the newer screen-time evaluation (schedules, allowances, overrides).
    std::function<void(ScreenTime&, bool force)> screenTimeEvaluation;
};

}  // namespace kavlo
