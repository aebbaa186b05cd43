#pragma once

// The registration step ("KavloSetupViewController") without widgets: "login" again (which
// registers the computer), then "status" on each "statusUIChanged" until the progress is 100,
// then "map" with the mapping the wizard collected, then the success screen. Every error text
// comes with a way on (Retry, or Login for a computer registered to another account), and only
// entries for accounts of this computer are sent.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "apps/common/core/Notifications.h"
#include "apps/control/core/AppState.h"
#include "apps/control/core/ControlPort.h"
#include "apps/control/core/Screens.h"

namespace kavlo::control {

struct KavloSetupViewState {
    bool inProgressShown = true;  // the heading, sub-heading and "do not turn off" lines
    std::string errorText;
    bool retryShown = false;
    std::string retryTitle = "Retry";
};

struct KavloSetupDependencies {
    std::shared_ptr<ControlPort> control;
    AppState* app = nullptr;
    Navigator* navigator = nullptr;
    apps::NotificationSource* notifications = nullptr;  // may be null
    // Local accounts: UUID to decimal uid.
    std::function<std::map<std::string, std::string>()> localAccountUids;
    std::int64_t ownUid = 0;
};

class KavloSetupPresenter : public std::enable_shared_from_this<KavloSetupPresenter> {
public:
    static std::shared_ptr<KavloSetupPresenter> create(KavloSetupDependencies deps, std::function<void()> render);

    const KavloSetupViewState& state() const { return state_; }

    void viewDidLoad();
    void statusChangeNotificationReceived();
    void retryPressed();

    // The entries "map" sends: those whose uid is the listed account's under that UUID.
    static ui::KavloMapping mappingToSend(const ui::KavloMapping& mapping,
                                          const std::map<std::string, std::string>& localUids);

private:
    KavloSetupPresenter(KavloSetupDependencies deps, std::function<void()> render);
    void setErrorText(std::string text, bool retry);
    void updateMapping();
    template <class F>
    auto guarded(F f);

    KavloSetupDependencies deps_;
    std::function<void()> render_;
    KavloSetupViewState state_;
    apps::Subscription statusUIChanged_;
    bool errorShown_ = false;
};

}  // namespace kavlo::control
