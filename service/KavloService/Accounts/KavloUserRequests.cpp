// One-shot account requests of the applications: add a child, reset a password, one child's
// dashboard address, grace time.

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Accounts/ValueReading.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/WebServices/AccountBackend.h"

namespace kavlo {

namespace {

Error unavailable() { return *KavloErrors::standardError(kavloerror::kCommandNotAvailable); }

}  // namespace

void KavloUser::addChildWithInfo(Dictionary info, ChildCompletion completion) {
    if (!webServices_) return completion(std::nullopt, unavailable());
    std::weak_ptr<KavloUser> weak = weak_from_this();
    webServices_->addManagedUserInfo(
        std::move(info), userAccountId().value_or(""),
        [weak, completion](std::optional<Dictionary> child, OptError error) {
            if (error) return completion(std::nullopt, std::move(error));
            auto self = weak.lock();
            if (!self) return completion(std::move(child), std::nullopt);
            // The child exists on the server now: the re-login only brings it into the store, so
            // its failure does not make the add a failure.
            self->reloginWithCompletionHandler(
                [completion, child = std::move(child)](const OptError& reloginError) {
                    if (reloginError && reloginError->code != kavloerror::kDeviceNotRegistered) {
                        log::info("KavloUser: the re-login after adding a child failed (", reloginError->code,
                                  "); the child is listed after the next one");
                    }
                    completion(child, std::nullopt);
                },
                true);
        });
}

void KavloUser::resetUserPasswordForEmailID(Text email, Completion completion) {
    if (!webServices_) return completion(unavailable());
    webServices_->resetUserPasswordForEmailID(
        std::move(email), [completion](std::optional<Dictionary>, OptError error) { completion(error); });
}

void KavloUser::updateDashboardURLForProfile(const KavloProfilePtr& profile, DashboardURLCompletion completion) {
    if (!webServices_) return completion(unavailable(), std::nullopt);
    WSManagedUser child{profile ? profile->identifier() : std::nullopt};
    webServices_->getChildDashboardUrlForUser(child, [profile, completion](OptError error,
                                                                           std::optional<std::string> url) {
        if (error) {
            log::info("KavloUser: Error in updating profile with Dashboard URL: ", KavloErrors::describeForLog(*error));
            return completion(std::move(error), std::nullopt);
        }
        if (profile) profile->setDashboardURL(url);
        completion(std::nullopt, std::move(url));
    });
}

void KavloUser::requestGraceTime(const Text& minutes, const Text& notes, const Text& uid, Completion completion) {
    const std::int64_t uidNumber = uid ? integerValue(Value(*uid)) : 0;
    const KavloProfilePtr profile = kavloProfileForUID(uidNumber);
    const Text child = profile ? profile->identifier() : std::nullopt;
    if (!child) {
        // The server would take a request for nobody; the parent would get an empty one.
        log::info("KavloUser: grace time asked for user ", uidNumber, ", who is not mapped to a child");
        return completion(KavloErrors::errorWithCode(kavloerror::kMissingParameter,
                                                     std::string(AccountBackend::kGraceTimeErrorText)));
    }
    if (!webServices_) return completion(unavailable());
    Dictionary grace;
    grace["managed_user_uuid"] = *child;
    // Far past any real request; keeps the product in range.
    const std::int64_t wanted =
        std::clamp<std::int64_t>(minutes ? integerValue(Value(*minutes)) : 0, -(INT64_C(1) << 40), INT64_C(1) << 40);
    grace["required_time"] = wanted * 60;
    if (notes) grace["notes"] = *notes;
    webServices_->requestGraceTimeWithDict(
        Dictionary{{"grace_time", Value(std::move(grace))}},
        [completion](std::optional<Dictionary>, OptError error) { completion(error); });
}

}  // namespace kavlo
