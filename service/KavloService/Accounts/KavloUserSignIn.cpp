// The interactive sign-in flows (first login, login, migration login) and the device chain they
// run: enrolment-profile address, enrolment, check-in, migration, registration. The caller hears
// only the credential check; every later step reports through the account's statuses, its
// progress, `syncError` and the delegate.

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
using signin::textOf;

namespace {

bool isStored(const KavloUser::Text& text) { return text && !text->empty(); }

}  // namespace

bool KavloUser::answerEntryChecks(bool firstLogin, const std::string& email, const std::string& password,
                                  Completion& completion) {
    const bool registered = currentLoginStatus() == kLoginSignedIn && currentDeviceStatus() == kDeviceRegistered;
    log::verbose("KavloUser: Status Flags: loginStatus - ", currentLoginStatus(), " deviceStatus - ",
                 currentDeviceStatus());
    setLoginProgress(0);
    if (registered) setLoginProgress(100);

    const Text storedEmail = this->email();
    OptError answer;
    bool answered = false;
    if (isStored(storedEmail) && *storedEmail != email && (!firstLogin || registered)) {
        answer = KavloErrors::standardError(kavloerror::kLoginFailed);
        answered = true;
    } else if (isStored(storedEmail) && *storedEmail == email && registered && this->password() == password) {
        answered = true;
    }
    if (!answered) return false;
    taskQueue_->post([completion = std::move(completion), answer = std::move(answer)] {
        if (completion) completion(answer);
    });
    return true;
}

void KavloUser::firstLoginWithEmail(std::string email, std::string password, Completion completion) {
    if (answerEntryChecks(true, email, password, completion)) return;
    std::weak_ptr<KavloUser> weak = weak_from_this();
    taskQueue_->post(
        [weak, email = std::move(email), password = std::move(password), completion = std::move(completion)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            if (!self->webServices_) {
                if (completion) completion(KavloErrors::errorWithCode(kavloerror::kServerCallFailed, "Login Error"));
                return;
            }
            self->webServices_->loginAPIWithEmail(email, password,
                                                  [weak, email, password, completion = std::move(completion)](
                                                      OptError error, std::optional<WSLoginInfo> info) {
                                                      auto self = weak.lock();
                                                      log::info("KavloUser: loginCompletion - ", describeError(error));
                                                      if (!self) return;
                                                      self->setAuthenticationInProgress(false);
                                                      self->setSyncRequested(false);
                                                      if (error || !info) {
                                                          if (completion)
                                                              completion(error ? error : signin::loginError());
                                                          return;
                                                      }
                                                      onQueue(self->taskQueue_, [&] {
                                                          self->setEmail(email);
                                                          self->setPassword(password);
                                                          self->setUserAccountId(textOf(info->userAccountId));
                                                          self->setUserThumbnailURL(info->userAccountThumbnail);
                                                          self->setUserName(textOf(info->userName));
                                                          self->setMigrationStatus(info->migrationStatus);
                                                          self->setSyncError(std::nullopt);
                                                          self->setFailingSince(0);
                                                          self->setLastSyncTime(self->clock_->absoluteNow());
                                                          self->setSyncAfterRestart(true);
                                                      });
                                                      self->fetchThumbnailForAccount();
                                                      const auto profiles = profilesFromLoginInfo(*info);
                                                      self->updateWithNewProfiles(profiles);
                                                      self->updateDashboardURLForProfiles(profiles);
                                                      // Answered once the sign-in is on disk: an
                                                      // acknowledged sign-in survives a crash.
                                                      self->persistData(std::move(completion));
                                                  });
        });
}

void KavloUser::loginWithEmail(std::string email, std::string password, Completion completion) {
    if (answerEntryChecks(false, email, password, completion)) return;
    runSignIn(Chain::kLogin, email, password, std::move(completion));
}

void KavloUser::migrationLoginWithEmail(std::string email, std::string password, Completion completion) {
    if (answerEntryChecks(false, email, password, completion)) return;
    runSignIn(Chain::kMigration, email, password, std::move(completion));
}

void KavloUser::runSignIn(Chain chain, const std::string& email, const std::string& password, Completion completion) {
    std::weak_ptr<KavloUser> weak = weak_from_this();
    taskQueue_->post([weak, chain, email, password, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (!self->webServices_) {
            if (completion) completion(signin::loginError());
            return;
        }
        self->setAuthenticationInProgress(true);
        if (auto* d = self->delegate()) d->didBeginLogin();
        self->webServices_->loginAPIWithEmail(
            email, password,
            [weak, chain, email, password, completion = std::move(completion)](OptError error,
                                                                               std::optional<WSLoginInfo> info) {
                auto self = weak.lock();
                log::info("KavloUser: loginCompletion - ", describeError(error));
                if (!self) return;
                self->setAuthenticationInProgress(false);
                self->setSyncRequested(false);
                if (error || !info) {
                    if (completion) completion(error ? error : signin::loginError());
                    return;
                }
                onQueue(self->taskQueue_, [&] {
                    if (!isStored(self->email())) self->setEmail(email);
                    self->setPassword(password);
                    self->variant_->takeLoginInfo(*self, *info, true);
                    self->setSyncError(std::nullopt);
                    self->setFailingSince(0);
                    self->setLastSyncTime(self->clock_->absoluteNow());
                    self->setSyncAfterRestart(true);
                });
                self->setLoginProgress(10);
                if (self->currentLoginStatus() != kLoginSignedIn) self->setCurrentLoginStatus(1);

                const auto profiles = profilesFromLoginInfo(*info);
                self->updateWithNewProfiles(profiles);
                self->variant_->afterMerge(*self, profiles);
                if (self->migratedDevice()) self->updateMacUserProfileMapWithMigratedProfiles();
                self->updateProfilesWithExemptedNetworks();
                self->variant_->afterNetworks(*self);
                self->fetchThumbnailsForProfiles();
                if (self->currentLoginStatus() == kLoginSignedIn) self->updateProfilesWithFilterTokens();

                if (self->currentLoginStatus() == kLoginSignedIn) {
                    if (self->currentDeviceStatus() == kDeviceRegistered) {
                        self->setLoginProgress(100);
                    } else if (self->currentDeviceStatus() == 2 && self->beginRegistration()) {
                        self->setLoginProgress(50);
                        if (auto* d = self->delegate()) d->didBeginRegisterDevice();
                        self->registrationStep();
                    }
                }
                // Answered once the sign-in is on disk: an acknowledged sign-in survives a crash.
                self->persistData(std::move(completion));
                if (auto* d = self->delegate()) d->didLoginWithError(std::nullopt);
                self->variant_->afterInteractiveLogin(*self);
                if (auto* d = self->delegate()) d->didBeginFetchMDMProfile();
                self->fetchProfileStep(chain);
            });
    });
}

// --- Device chain ------------------------------------------------------------------------------

void KavloUser::stepFailed(const Error& error) {
    setSyncError(error);
    if (currentLoginStatus() != kLoginSignedIn) {
        setEmail(std::nullopt);
        setPassword(std::nullopt);
        setCurrentLoginStatus(0);
    }
    if (failingSince() == 0) setFailingSince(clock_->absoluteNow());
}

bool KavloUser::beginRegistration() {
    if (registrationInFlight_.exchange(true)) {
        log::info("KavloUser: a device registration is already in flight; this one is not started");
        return false;
    }
    return true;
}

void KavloUser::fetchProfileStep(Chain chain) {
    std::weak_ptr<KavloUser> weak = weak_from_this();
    webServices_->getMDMProfileWithCompletionHandler([weak, chain](std::optional<std::string> url, OptError error) {
        auto self = weak.lock();
        log::info("KavloUser: ProfileFetched - ", describeError(error));
        if (!self) return;
        if (error || !url) {
            const Error e = error ? *error : signin::setupError();
            self->stepFailed(e);
            if (auto* d = self->delegate()) d->didFetchProfileWithError(e);
            return;
        }
        if (self->currentLoginStatus() != kLoginSignedIn) self->setCurrentLoginStatus(2);
        if (auto* d = self->delegate()) d->didFetchProfileWithError(std::nullopt);
        if (!self->kavloEDM_ || !self->kavloEDM_->isCheckinDone()) {
            self->setLoginProgress(25);
            self->enrolStep(chain, *url);
        } else if (self->currentLoginStatus() == kLoginSignedIn && self->currentDeviceStatus() == kDeviceRegistered) {
            self->setLoginProgress(100);
        } else if (self->beginRegistration()) {
            self->setLoginProgress(70);
            if (auto* d = self->delegate()) d->didBeginRegisterDevice();
            self->registrationStep();
        }
    });
}

void KavloUser::enrolStep(Chain chain, const std::string& url) {
    if (!kavloEDM_) return stepFailed(*KavloErrors::standardError(kavloerror::kEDMSendFailed));
    std::weak_ptr<KavloUser> weak = weak_from_this();
    kavloEDM_->setupWithProfileURLString(url, [weak, chain](OptError error) {
        auto self = weak.lock();
        log::info("KavloUser: Profile setup - ", describeError(error));
        if (!self) return;
        if (error) return self->stepFailed(*error);
        if (auto* d = self->delegate()) d->didBeginCheckin();
        self->setLoginProgress(50);
        self->checkinStep(chain);
    });
}

void KavloUser::checkinStep(Chain chain) {
    std::weak_ptr<KavloUser> weak = weak_from_this();
    kavloEDM_->checkinWithCompletionHandler([weak, chain](OptError error) {
        auto self = weak.lock();
        log::info("KavloUser: CheckedIn - ", describeError(error));
        if (!self) return;
        if (error) {
            self->stepFailed(*error);
            if (auto* d = self->delegate()) d->didCheckinWithError(error);
            return;
        }
        self->setLoginProgress(70);
        if (self->currentLoginStatus() != kLoginSignedIn) self->setCurrentLoginStatus(3);
        if (self->kavloDevice_) self->kavloDevice_->persistData();
        if (auto* d = self->delegate()) d->didCheckinWithError(std::nullopt);
        if (chain == Chain::kMigration) {
            if (auto* d = self->delegate()) d->didBeginDeviceMigration();
            self->migrationStep();
        } else if (self->beginRegistration()) {
            if (auto* d = self->delegate()) d->didBeginRegisterDevice();
            self->registrationStep();
        }
    });
}

namespace {

// A failed registration or migration: the device-management client is checked out; a registered
// account keeps its sign-in and must register again, a new one loses its credentials.
void registrationFailed(KavloUser& user, const Error& error) {
    user.setSyncError(error);
    if (user.kavloEDM()) user.kavloEDM()->checkOut();
    if (user.currentLoginStatus() == KavloUser::kLoginSignedIn) {
        user.setCurrentDeviceStatus(2);
    } else {
        user.setEmail(std::nullopt);
        user.setPassword(std::nullopt);
        user.setCurrentLoginStatus(0);
    }
    if (user.failingSince() == 0) user.setFailingSince(user.clock()->absoluteNow());
    if (auto* d = user.delegate()) d->didRegisterDeviceWithError(error);
}

}  // namespace

void KavloUser::migrationStep() {
    std::weak_ptr<KavloUser> weak = weak_from_this();
    webServices_->migrateDeviceForUser([weak](OptError error) {
        auto self = weak.lock();
        log::info("KavloUser: registerDeviceForUser - ", describeError(error));
        if (!self) return;
        if (error) return registrationFailed(*self, *error);
        self->setLoginProgress(85);
        if (self->currentLoginStatus() != kLoginSignedIn) self->setCurrentLoginStatus(3);
        if (!self->beginRegistration()) return;
        if (auto* d = self->delegate()) d->didBeginRegisterDevice();
        self->registrationStep();
    });
}

void KavloUser::registrationStep() {
    std::weak_ptr<KavloUser> weak = weak_from_this();
    webServices_->registerDeviceForUser([weak](OptError error, std::optional<std::string> deviceId) {
        auto self = weak.lock();
        log::info("KavloUser: registerDeviceForUser - ", describeError(error));
        if (!self) return;
        if (error || !deviceId) {
            registrationFailed(*self, error ? *error : signin::registerError());
            self->registrationInFlight_ = false;
            return;
        }
        self->registrationSucceeded(*deviceId, true);
    });
}

void KavloUser::registrationSucceeded(const std::string& deviceId, bool interactive) {
    setCurrentLoginStatus(kLoginSignedIn);
    setCurrentDeviceStatus(kDeviceRegistered);
    if (interactive) setLoginProgress(100);
    setMigratedDevice(false);
    if (kavloDevice_) {
        kavloDevice_->setUuid(deviceId);
        kavloDevice_->persistData();
    }
    registrationInFlight_ = false;
    if (auto* d = delegate()) d->didRegisterDeviceWithError(std::nullopt);
    updateProfilesWithFilterTokens();
    persistData();
}

}  // namespace kavlo
