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
#include "service/KavloService/ScreenTime/ScreenTime.h"

namespace kavlo {

namespace {

// A text parameter; any other kind counts as absent.
std::optional<std::string> textParam(const Dictionary& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end() || !it->second.isString()) return std::nullopt;
    return *it->second.asString();
}

// A number parameter, as decimal text or a number; absent (or of another kind) reads as 0.
std::int64_t numberParam(const Dictionary& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end()) return 0;
    if (auto i = it->second.asInteger()) return *i;
    if (it->second.isReal()) {
        const double r = *it->second.asReal();
        if (r > -9.2e18 && r < 9.2e18) return static_cast<std::int64_t>(r);
        return 0;
    }
    if (const std::string* text = it->second.asString()) {
        return HTTPUIResponse::decimalIntegerFromText(*text).value_or(0);
    }
    return 0;
}

// The last path component of a dashboard address (the child's dashboard token).
std::optional<std::string> lastPathComponent(const std::optional<std::string>& url) {
    if (!url || url->empty()) return std::nullopt;
    std::string path = *url;
    if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty()) return std::nullopt;
    return last;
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
    const std::int64_t uid = numberParam(*params, "uid");
    if (!mayActForUid(*params, uid)) return completion(std::nullopt, interfaceError(kTokenRefused));
    const std::optional<std::string> notes = textParam(*params, "notes");
    const std::string minutes = std::to_string(numberParam(*params, "time"));
    log::verbose("HTTPUIResponse: grace time of ", minutes, " minutes asked: ", notes.value_or(""));
    user->requestGraceTime(minutes, notes, std::to_string(uid), [completion](const OptError& error) {
        if (error) return completion(std::nullopt, error);
        completion(Dictionary{}, std::nullopt);
    });
}

void HTTPUIResponse::getDashboardURLWithParams(const Dictionary* params, Completion completion) {
    refreshDashboardURLForParams(*params, std::move(completion), [](const std::optional<std::string>& url) {
        Dictionary reply;
        if (auto token = lastPathComponent(url)) reply["url"] = *token;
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
    const std::int64_t uid = numberParam(params, "uid");
    if (!mayActForUid(params, uid)) return completion(std::nullopt, interfaceError(kTokenRefused));
    user->updateDashboardURLForProfile(
        user->kavloProfileForUID(uid),
        [completion, reply](const OptError& error, const std::optional<std::string>& url) mutable {
            if (error) return completion(std::nullopt, error);
            completion(reply(url), std::nullopt);
        });
}

}  // namespace kavlo
