// The registration command, the background re-login (scheduled, asked for, forced) with its
// refusals, and its device steps: profile address, enrolment, check-in, registration, or the
// device's status at the server ("inactive", "deleted"). The re-login never writes the
// credentials or the progress, and a failing step only records its error.

#include <utility>

#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Accounts/KavloUserSteps.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/EDM/KavloEDM.h"
#include "service/KavloService/WebServices/AccountBackend.h"

namespace kavlo {

using signin::describeError;
using signin::onQueue;

namespace {

// Seconds an unforced re-login waits after the last one, after a success and after a failure.
constexpr double kReloginSpacing = 30;
constexpr double kReloginSpacingAfterError = 15;

}  // namespace

void KavloUser::registerDeviceWithCompletionHandler() {
    log::verbose("KavloUser: Status Flags: loginStatus - ", currentLoginStatus(), " deviceStatus - ",
                 currentDeviceStatus());
    setLoginProgress(0);
    if (currentLoginStatus() == kLoginSignedIn && currentDeviceStatus() == kDeviceRegistered) setLoginProgress(100);
    if (!webServices_) return;
    // Not ordered against sign-ins: the chain's own steps answer on the facade's and the
    // device-management client's queues.
    auto queue = DispatchQueue::create("registerQueue");
    std::weak_ptr<KavloUser> weak = weak_from_this();
    queue->post([queue, weak] {
        if (auto self = weak.lock()) {
            if (auto* d = self->delegate()) d->didBeginFetchMDMProfile();
            self->fetchProfileStep(Chain::kRegistration);
        }
    });
}

OptError KavloUser::reloginRefusal(bool force) const {
    if (!isValidUser()) return KavloErrors::standardError(kavloerror::kMissingCredentials);
    if (isAuthenticationInProgress()) return KavloErrors::standardError(kavloerror::kAuthInProgress);
    if (!force) {
        const double now = clock_->absoluteNow();
        const double spacing = syncError() ? kReloginSpacingAfterError : kReloginSpacing;
        if (now < lastSyncTime() + spacing) return KavloErrors::standardError(kavloerror::kTooSoon);
    }
    if (currentLoginStatus() != kLoginSignedIn && !migratedDevice()) {
        return KavloErrors::standardError(kavloerror::kDeviceNotRegistered);
    }
    return std::nullopt;
}

void KavloUser::reloginWithCompletionHandler(Completion completion, bool force) {
    if (!completion) {
        // Nobody hears a refusal, so nobody needs to wait for it: the filtering path asks from
        // an I/O strand, which must not block.
        std::weak_ptr<KavloUser> weak = weak_from_this();
        taskQueue_->post([weak, force] {
            if (auto self = weak.lock()) self->loginWithCompletionHandler(nullptr, force);
        });
        return;
    }
    onQueue(taskQueue_, [&] { loginWithCompletionHandler(std::move(completion), force); });
}

void KavloUser::sync() {
    onQueue(taskQueue_, [&] {
        if (auto refusal = reloginRefusal(false)) {
            log::debug("KavloUser: scheduled sync refused: ", refusal->localizedDescription());
            lastSyncPass_.store(clock_->absoluteNow());
            return;
        }
        loginWithCompletionHandler(nullptr, false);
    });
}

void KavloUser::requestSync() {
    std::weak_ptr<KavloUser> weak = weak_from_this();
    taskQueue_->post([weak] {
        auto self = weak.lock();
        if (!self || self->syncRequested_.exchange(true)) return;
        RequestUpdateBlock block;
        {
            MutexLock lock(self->syncUpdateMutex_);
            block = self->syncUpdate_;
        }
        if (block) block(self.get());
    });
}

void KavloUser::loginWithCompletionHandler(Completion completion, bool force) {
    if (auto refusal = reloginRefusal(force)) {
        log::info("KavloUser: re-login refused: ", refusal->localizedDescription());
        if (completion) completion(refusal);
        return;
    }
    std::weak_ptr<KavloUser> weak = weak_from_this();
    auto login = [weak, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (auto* d = self->delegate()) d->didBeginLogin();
        self->setLastSyncTime(self->clock_->absoluteNow());
        self->setSyncAfterRestart(true);
        self->setAuthenticationInProgress(true);
        if (!self->webServices_) {
            self->setAuthenticationInProgress(false);
            if (completion) completion(signin::loginError());
            return;
        }
        self->webServices_->loginAPIWithEmail(
            self->email(), self->password(),
            [weak, completion = std::move(completion)](OptError error, std::optional<WSLoginInfo> info) {
                auto self = weak.lock();
                log::info("KavloUser: LoginComplete - ", describeError(error));
                if (!self) return;
                if (!error && !info) error = signin::loginError();
                onQueue(self->taskQueue_, [&] {
                    self->setAuthenticationInProgress(false);
                    self->setSyncRequested(false);
                    if (error) {
                        self->setSyncError(error);
                        if (self->failingSince() == 0) self->setFailingSince(self->clock_->absoluteNow());
                    } else {
                        self->variant_->takeLoginInfo(*self, *info, false);
                        self->setSyncError(std::nullopt);
                        self->setFailingSince(0);
                        const auto profiles = profilesFromLoginInfo(*info);
                        self->updateWithNewProfiles(profiles);
                        self->variant_->afterMerge(*self, profiles);
                        if (self->migratedDevice()) self->updateMacUserProfileMapWithMigratedProfiles();
                        self->updateProfilesWithExemptedNetworks();
                        self->variant_->afterNetworks(*self);
                        if (self->currentLoginStatus() == kLoginSignedIn) self->updateProfilesWithFilterTokens();
                        self->fetchThumbnailsForProfiles();
                        if (auto* d = self->delegate()) d->didBeginFetchMDMProfile();
                        self->backgroundProfileStep();
                    }
                    self->setLastSyncTime(self->clock_->absoluteNow());
                });
                if (completion) completion(error);
                if (auto* d = self->delegate()) d->didLoginWithError(error);
                self->persistData();
                RequestUpdateBlock block;
                {
                    MutexLock lock(self->syncUpdateMutex_);
                    block = self->syncUpdate_;
                }
                if (block) block(self.get());
            });
    };
    // In the caller's turn, the refusal above and the in-progress mark are one step on the task
    // queue: a second caller behind this one sees the login in progress.
    if (variant_->periodicLoginInTurn() && taskQueue_->isCurrent()) {
        login();
    } else {
        taskQueue_->post(std::move(login));
    }
}

// --- Device steps of the re-login --------------------------------------------------------------

void KavloUser::backgroundStepFailed(const Error& error) {
    setSyncError(error);
    if (failingSince() == 0) setFailingSince(clock_->absoluteNow());
}

void KavloUser::backgroundProfileStep() {
    std::weak_ptr<KavloUser> weak = weak_from_this();
    webServices_->getMDMProfileWithCompletionHandler([weak](std::optional<std::string> url, OptError error) {
        auto self = weak.lock();
        log::info("KavloUser: ProfileFetched - ", describeError(error));
        if (!self) return;
        if (error || !url) return self->backgroundStepFailed(error ? *error : signin::setupError());
        if (self->kavloEDM_ && !self->kavloEDM_->isCheckinDone()) return self->backgroundEnrolStep(*url);
        self->backgroundDeviceInfoStep();
    });
}

void KavloUser::backgroundEnrolStep(const std::string& url) {
    std::weak_ptr<KavloUser> weak = weak_from_this();
    kavloEDM_->setupWithProfileURLString(url, [weak](OptError error) {
        auto self = weak.lock();
        log::verbose("KavloUser: Profile setup - ", describeError(error));
        if (!self) return;
        if (error) return self->backgroundStepFailed(*error);
        self->backgroundCheckinStep();
    });
}

void KavloUser::backgroundCheckinStep() {
    std::weak_ptr<KavloUser> weak = weak_from_this();
    kavloEDM_->checkinWithCompletionHandler([weak](OptError error) {
        auto self = weak.lock();
        log::verbose("KavloUser: CheckedIn - ", describeError(error));
        if (!self) return;
        if (error) return self->backgroundStepFailed(*error);
        if (!self->beginRegistration()) return;
        if (auto* d = self->delegate()) d->didBeginRegisterDevice();
        self->backgroundRegistrationStep();
    });
}

void KavloUser::backgroundRegistrationStep() {
    std::weak_ptr<KavloUser> weak = weak_from_this();
    webServices_->registerDeviceForUser([weak](OptError error, std::optional<std::string> deviceId) {
        auto self = weak.lock();
        log::verbose("KavloUser: registerDeviceForUser - ", describeError(error));
        if (!self) return;
        if (error || !deviceId) {
            // The check-in and the sign-in stay: only the registration is owed.
            self->backgroundStepFailed(error ? *error : signin::registerError());
            self->setCurrentDeviceStatus(2);
            self->registrationInFlight_ = false;
            self->persistData();
            return;
        }
        // The background re-login never writes the progress.
        self->registrationSucceeded(*deviceId, false);
    });
}

void KavloUser::backgroundDeviceInfoStep() {
    std::weak_ptr<KavloUser> weak = weak_from_this();
    webServices_->getDeviceInfoWithCompletionHandler([weak](std::optional<std::string> status, OptError error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) return self->backgroundStepFailed(*error);
        if (status == "inactive") {
            log::info("KavloUser: the service reports this device inactive");
            self->setCurrentDeviceStatus(2);
            self->persistData();
        } else if (status == "deleted") {
            log::info("KavloUser: the service reports this device deleted; the account is reset");
            self->setCurrentLoginStatus(0);
            self->setCurrentDeviceStatus(0);
            self->resetCredentials();
            if (auto* d = self->delegate()) d->wasDeviceDeleted();
        }
    });
}

}  // namespace kavlo
