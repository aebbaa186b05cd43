// Control commands that carry an account request: "addchild", "resetpassword",
// "requestgracetime", "getdashboardurl" and "opendashboard".
//
// The three that name a local user ("uid") act only for the caller's own user, as the peer
// identification found it, unless the request carries the connection's login token: any local
// account may talk to this port, and a child must not ask in another child's name.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Host/HTTPUIResponse.h"
#include "service/KavloService/Host/HTTPUIResponseContext.h"
#include "service/KavloService/Host/UICommandText.h"
#include "service/KavloService/ScreenTime/ScreenTime.h"

namespace kavlo {

namespace {

// A text parameter; any other kind counts as absent.
std::optional<std::string> textParam(const Dictionary& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end() || !it->second.isString()) return std::nullopt;
    return *it->second.asString();
}

}  // namespace

bool HTTPUIResponse::mayActForUid(const Dictionary& params, std::int64_t uid) {
    if (uid == currentRequest_.uid()) return true;
    if (validateLoginTokenForParams(params)) return true;
    log::info("HTTPUIResponse: a request for user ", uid, " from user ", currentRequest_.uid(), " is refused");
    return false;
}

void HTTPUIResponse::addChildWithParams(const Dictionary* params, Completion completion) {
    auto user = context_->user();
    if (!user) return notAvailable(completion);
    Dictionary child;
    const std::pair<const char*, const char*> keys[] = {{"name", "name"},
                                                        {"dob", "birth_date"},
                                                        {"filterLevel", "filter_level_id"},
                                                        {"timezone", "timezone"},
                                                        {"imageData", "image_data"}};
    for (const auto& [from, to] : keys) {
        if (auto value = textParam(*params, from)) child[to] = std::move(*value);
    }
    user->addChildWithInfo(std::move(child), [completion](std::optional<Dictionary> record, OptError error) {
        if (error) return completion(std::nullopt, std::move(error));
        completion(record ? std::move(*record) : Dictionary{}, std::nullopt);
    });
}

void HTTPUIResponse::forgotPasswordWithParams(const Dictionary* params, Completion completion) {
    auto user = context_->user();
    if (!user) return notAvailable(completion);
    user->resetUserPasswordForEmailID(textParam(*params, "email"), [completion](const OptError& error) {
        if (error) return completion(std::nullopt, error);
        completion(Dictionary{}, std::nullopt);
    });
}

void HTTPUIResponse::requestGraceTimeWithParams(const Dictionary* params, Completion completion) {
    auto user = context_->user();
    if (!user) return notAvailable(completion);
    const std::int64_t uid = uiparams::numberParam(*params, "uid");
    if (!mayActForUid(*params, uid)) return completion(std::nullopt, interfaceError(kTokenRefused));
    const std::optional<std::string> notes = textParam(*params, "notes");
    const std::string minutes = std::to_string(uiparams::numberParam(*params, "time"));
    log::verbose("HTTPUIResponse: grace time of ", minutes, " minutes asked: ", notes.value_or(""));
    user->requestGraceTime(minutes, notes, std::to_string(uid), [completion](const OptError& error) {
        if (error) return completion(std::nullopt, error);
        completion(Dictionary{}, std::nullopt);
    });
}

void HTTPUIResponse::getDashboardURLWithParams(const Dictionary* params, Completion completion) {
    refreshDashboardURLForParams(*params, std::move(completion), [](const std::optional<std::string>& url) {
        Dictionary reply;
        if (auto token = uiparams::lastPathComponent(url)) reply["url"] = *token;
        return reply;
    });
}

void HTTPUIResponse::openDashboardCommandWithParams(const Dictionary* params, Completion completion) {
    // The address is refreshed first, so the window shows the current one; the reply does not
    // wait for the window.
    auto screenTime = context_->screenTime();
    refreshDashboardURLForParams(*params, std::move(completion), [screenTime](const std::optional<std::string>&) {
        if (screenTime) screenTime->launchDashboard();
        return Dictionary{};
    });
}

void HTTPUIResponse::refreshDashboardURLForParams(const Dictionary& params, Completion completion,
                                                  std::function<Dictionary(const std::optional<std::string>&)> reply) {
    auto user = context_->user();
    if (!user) return notAvailable(completion);
    const std::int64_t uid = uiparams::numberParam(params, "uid");
    if (!mayActForUid(params, uid)) return completion(std::nullopt, interfaceError(kTokenRefused));
    user->updateDashboardURLForProfile(
        user->kavloProfileForUID(uid),
        [completion, reply](const OptError& error, const std::optional<std::string>& url) mutable {
            if (error) return completion(std::nullopt, error);
            completion(reply(url), std::nullopt);
        });
}

}  // namespace kavlo
