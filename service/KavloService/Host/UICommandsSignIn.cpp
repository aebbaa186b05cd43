// Control commands that sign the parent's account in ("login", "firstlogin", "migratelogin") and
// register this computer ("register"). A successful sign-in issues the connection's login token;
// a failed one leaves the token as it was.

#include <string>
#include <utility>

#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Host/HTTPUIResponse.h"
#include "service/KavloService/Host/HTTPUIResponseContext.h"

namespace kavlo {

namespace {

enum class SignIn { kLogin, kFirstLogin, kMigrationLogin };

OptError missingParameter() { return KavloErrors::standardError(kavloerror::kMissingParameter); }

// A profile's listing: its fields in this order, ending at the first one it lacks.
Dictionary profileListing(const KavloProfile& profile) {
    Dictionary d;
    auto name = profile.name();
    if (!name) return d;
    d["name"] = *name;
    auto identifier = profile.identifier();
    if (!identifier) return d;
    d["identifier"] = *identifier;
    Value age = profile.age();
    if (!age.isNumber()) return d;
    d["age"] = std::move(age);
    auto thumbnailURL = profile.thumbnailURL();
    if (!thumbnailURL) return d;
    d["thumbnailurl"] = *thumbnailURL;
    if (auto thumbnail = profile.thumbnail()) d["thumbnail"] = *thumbnail;
    return d;
}

}  // namespace

Dictionary HTTPUIResponse::signInReply(const KavloUser& user, const std::string& token, bool firstLogin) {
    Dictionary reply;
    reply["user"] = Dictionary{{"token", token}, {"expiry", "900"}};
    Array profiles;
    for (const auto& profile : user.allKavloProfiles()) {
        if (profile) profiles.emplace_back(profileListing(*profile));
    }
    reply["profiles"] = std::move(profiles);
    Array mapping;
    for (const auto& [uidText, identifier] : user.allKavloProfileUIDMapping()) {
        Dictionary entry;
        auto uid = KavloUser::uidFromText(uidText);
        auto uuid = uid ? user.uuidForUID(*uid) : std::nullopt;
        if (uuid) {
            entry["uuid"] = *uuid;
            entry["profileid"] = identifier;
        }
        mapping.emplace_back(std::move(entry));
    }
    reply["mapping"] = std::move(mapping);
    if (auto parentMode = user.allParentModeMapping()) reply["parentmode"] = std::move(*parentMode);
    if (firstLogin) {
        if (auto thumbnail = user.fetchUserThumbnailURL()) reply["user_account_thumbnail"] = *thumbnail;
        if (auto name = user.fetchUserName()) reply["user_name"] = *name;
    }
    return reply;
}

void HTTPUIResponse::signInCommand(int kind, const Dictionary* params, Completion completion) {
    const auto flow = static_cast<SignIn>(kind);
    auto userEntry = params ? params->find("user") : Dictionary::const_iterator{};
    if (!params || userEntry == params->end()) return completion(std::nullopt, missingParameter());
    const std::string* emailText = userEntry->second.stringFor("email");
    const std::string* passwordText = userEntry->second.stringFor("passwd");
    const std::string email = emailText ? std::string(trimSpacesAndTabs(*emailText)) : std::string();
    const std::string password = passwordText ? std::string(trimSpacesAndTabs(*passwordText)) : std::string();
    if (email.empty() || password.empty()) return completion(std::nullopt, missingParameter());
    auto user = context_->user();
    if (!user) return notAvailable(completion);

    std::weak_ptr<HTTPUIResponse> weak = weakSelf();
    std::weak_ptr<KavloUser> weakUser = user;
    auto answered = [weak, weakUser, flow, commands = commandSet_,
                     completion = std::move(completion)](const OptError& error) {
        if (error) return completion(std::nullopt, error);
        auto self = weak.lock();
        auto account = weakUser.lock();
        if (!self || !account) return completion(std::nullopt, KavloErrors::standardError(kavloerror::kLoginFailed));
        const std::string token = self->issueLoginToken();
        const bool first = flow == SignIn::kFirstLogin;
        completion(commands->loginReply() ? commands->loginReply()(*account, token, first)
                                          : signInReply(*account, token, first),
                   std::nullopt);
    };
    switch (flow) {
        case SignIn::kLogin: user->loginWithEmail(email, password, std::move(answered)); break;
        case SignIn::kFirstLogin: user->firstLoginWithEmail(email, password, std::move(answered)); break;
        case SignIn::kMigrationLogin: user->migrationLoginWithEmail(email, password, std::move(answered)); break;
    }
}

void HTTPUIResponse::loginCommandWithParams(const Dictionary* params, Completion completion) {
    signInCommand(static_cast<int>(SignIn::kLogin), params, std::move(completion));
}

void HTTPUIResponse::firstLoginCommandWithParams(const Dictionary* params, Completion completion) {
    signInCommand(static_cast<int>(SignIn::kFirstLogin), params, std::move(completion));
}

void HTTPUIResponse::migrateLoginCommandWithParams(const Dictionary* params, Completion completion) {
    signInCommand(static_cast<int>(SignIn::kMigrationLogin), params, std::move(completion));
}

}  // namespace kavlo
