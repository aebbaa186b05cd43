#include "service/KavloService/WebServices/WebServices.h"

#include <utility>

#include "KavloWebServices/KavloWebServices.h"
#include "common/TextForm.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/log/Log.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/WSManager/WSManager.h"
#include "service/KavloService/WebServices/WebServicesText.h"

namespace kavlo {

using namespace wstext;

WebServices::WebServices(WebServiceSettings settings, std::shared_ptr<KavloDevice> kavloDevice,
                         WebServicesOptions options)
    : wsSettings_(std::move(settings)),
      kavloDevice_(std::move(kavloDevice)),
      bridge_(options.bridge ? std::move(options.bridge) : WSManager::sharedInstance()),
      fixedManagedUserName_(std::move(options.fixedManagedUserName)) {
    if (options.deployment && options.xmlCallerQueue) {
        kws::KavloWebServicesOptions xmlOptions;
        xmlOptions.callerExecutor = std::move(options.xmlCallerQueue);
        xmlOptions.clock = std::move(options.clock);
        kavloWS_ = kws::KavloWebServices::kavloWebServiceWithBaseUrl(wsSettings_.baseURL, wsSettings_.clientKey,
                                                                     *options.deployment, std::move(xmlOptions));
        if (!kavloWS_) log::warn("WebServices: no XML web-service client");
    }
    taskQueue_ = DispatchQueue::create("webServicesQueue");
}

WebServices::~WebServices() {
    if (taskQueue_) taskQueue_->shutdown();
}

std::optional<std::string> WebServices::replyCode(const Dictionary& reply, bool ownCode) {
    const Value r(reply);
    if (ownCode) {
        const std::string* code = r.stringFor("code");
        return code ? std::optional<std::string>(*code) : std::nullopt;
    }
    const Value* status = r.find("status");
    const std::string* code = status ? status->stringFor("code") : nullptr;
    return code ? std::optional<std::string>(*code) : std::nullopt;
}

Error WebServices::replyError(const std::optional<std::string>& code, const char* text) {
    if (!code) return KavloErrors::errorWithCode(kavloerror::kServerCallFailed, std::string(text));
    return KavloErrors::errorWithCode(kavloerror::kServerStatus, std::string(text),
                                      Value(Dictionary{{"error_code", *code}}));
}

OptError WebServices::commonError(const Dictionary& reply, const char* text, bool ownCode) {
    const std::optional<std::string> code = replyCode(reply, ownCode);
    if (code == "000") return std::nullopt;
    return replyError(code, text);
}

namespace {

Error fixedError(std::int64_t code, const char* text) { return KavloErrors::errorWithCode(code, std::string(text)); }

// The device record of the MDM, register and migrate requests.
Dictionary deviceHash(const std::shared_ptr<KavloDevice>& device) {
    return Dictionary{{"profile_hash", device ? device->profileHash() : std::string()}};
}

// The reason "TEXT(code) - status error" of the sign-in and MDM errors.
std::string codedReason(const char* text, const std::string& code, const Value& reply) {
    const Value* status = reply.find("status");
    return std::string(text) + "(" + code + ") - " + describe(status ? status->find("error") : nullptr);
}

}  // namespace

// --- Sign-in ---------------------------------------------------------------------------------

void WebServices::loginAPIWithEmail(std::optional<std::string> email, std::optional<std::string> md5Password,
                                    LoginCompletion completion) {
    Dictionary request;
    if (email) request["email"] = *email;
    if (md5Password) request["password"] = *md5Password;
    bridge_->login(
        std::move(request), [skipName = fixedManagedUserName_, completion = std::move(completion)](Dictionary reply) {
            if (!completion) return;
            const std::optional<std::string> code = replyCode(reply);
            const Value r(std::move(reply));
            if (!code) {
                completion(fixedError(kavloerror::kServerCallFailed, kLoginErrorText), std::nullopt);
                return;
            }
            if (*code == "102") {
                completion(fixedError(kavloerror::kWrongPassword, kWrongPasswordText), std::nullopt);
                return;
            }
            if (*code == "108") {
                completion(fixedError(kavloerror::kNotMigrated, kNotMigratedText), std::nullopt);
                return;
            }
            if (*code != "000") {
                completion(KavloErrors::errorWithCode(kavloerror::kServerStatus, codedReason("Login Error", *code, r)),
                           std::nullopt);
                return;
            }
            WSLoginInfo info;
            const Value* user = r.find("user");
            info.userAccountId = asReceived(user ? user->find("uuid") : nullptr);
            info.userAccountThumbnail = textOrAbsent(user ? user->find("thumbnail") : nullptr);
            info.userName = asReceived(user ? user->find("name") : nullptr);
            if (const Array* children = r.arrayFor("managed_users")) {
                for (const Value& child : *children) {
                    WSProfileInfo p;
                    p.age = asReceived(child.find("age"));
                    p.name = textOrAbsent(child.find("name"));
                    if (skipName && p.name == *skipName) continue;
                    p.sorvelId = textOrAbsent(child.find("sorvel_id"));
                    p.thumbnailURL = textOrAbsent(child.find("thumbnail"));
                    p.gender = textOrAbsent(child.find("gender"));
                    p.identifier = textOrAbsent(child.find("uuid"));
                    p.oldIdentifier = textOrAbsent(child.find("kavlo_user_id"));
                    info.profiles.push_back(std::move(p));
                }
            }
            completion(std::nullopt, std::move(info));
        });
}

// --- Device ----------------------------------------------------------------------------------

void WebServices::getMDMProfileWithCompletionHandler(TextCompletion completion) {
    Dictionary request = deviceHash(kavloDevice_);
    bridge_->getMDMProfileForDevice(std::move(request), [completion = std::move(completion)](Dictionary reply) {
        if (!completion) return;
        const std::optional<std::string> code = replyCode(reply);
        const Value r(std::move(reply));
        if (!code) {
            completion(std::nullopt, fixedError(kavloerror::kServerCallFailed, kSetupErrorText));
            return;
        }
        if (*code != "000") {
            completion(std::nullopt,
                       KavloErrors::errorWithCode(kavloerror::kServerStatus, codedReason(kSetupErrorText, *code, r)));
            return;
        }
        const Value* device = r.find("device");
        const std::string url = describe(device ? device->find("mdm_profile_url") : nullptr);
        if (url == "<null>" || url == "(null)") {
            // Without an address the sign-in cannot go on; it must still hear back.
            log::info("NULL mdm_profile_url from webservice!");
            completion(std::nullopt, fixedError(kavloerror::kServerCallFailed, kSetupErrorText));
            return;
        }
        completion(url, std::nullopt);
    });
}

void WebServices::registerDeviceForUser(ErrorTextCompletion completion) {
    Dictionary request{{"device", deviceHash(kavloDevice_)}, {"managed_user", Dictionary{{"uuid", ""}}}};
    bridge_->registerDevice(std::move(request), [completion = std::move(completion)](Dictionary reply) {
        if (!completion) return;
        if (OptError error = commonError(reply, kRegisterDeviceErrorText)) {
            return completion(std::move(error), std::nullopt);
        }
        const Value r(std::move(reply));
        const Value* device = r.find("device");
        auto field = [device](const char* key) { return describe(device ? device->find(key) : nullptr); };
        log::verbose("Device\n", "UUID: ", field("uuid"), "\nDevice Identifier: ", field("udid"),
                     "\nProfile Hash: ", field("profile_hash"), "\nName: ", field("name"),
                     "\nPlatform: ", field("platform"), "\nAdmin User UUID: ", field("account_uuid"),
                     "\nStatus: ", field("status"), "\nIs Supervised: ", field("is_supervised"),
                     "\nToken: ", device && device->find("push_token") ? "(set)" : "(null)");
        // A "000" without the device's identifier would register nothing.
        auto uuid = textOrAbsent(device ? device->find("uuid") : nullptr);
        if (!uuid) {
            completion(replyError(std::nullopt, kRegisterDeviceErrorText), std::nullopt);
            return;
        }
        completion(std::nullopt, std::move(uuid));
    });
}

void WebServices::migrateDeviceForUser(ErrorCompletion completion) {
    Dictionary request{{"device", deviceHash(kavloDevice_)}};
    bridge_->callMigrationForDevice(std::move(request), [completion = std::move(completion)](Dictionary reply) {
        if (!completion) return;
        if (OptError error = commonError(reply, kMigrationDeviceErrorText, true)) {
            return completion(std::move(error));
        }
        completion(std::nullopt);
    });
}

void WebServices::getDeviceInfoWithCompletionHandler(TextCompletion completion) {
    const std::optional<std::string> uuid = kavloDevice_ ? kavloDevice_->uuid() : std::nullopt;
    if (!uuid) {
        if (completion) completion(std::string(kNoDeviceUuid), std::nullopt);
        return;
    }
    bridge_->getDeviceInfo(Dictionary{{"uuid", *uuid}}, [completion = std::move(completion)](Dictionary reply) {
        if (!completion) return;
        if (OptError error = commonError(reply, kGetDeviceInfoErrorText)) {
            return completion(std::nullopt, std::move(error));
        }
        const Value r(std::move(reply));
        const Value* device = r.find("device");
        const std::string status = describe(device ? device->find("status") : nullptr);
        log::verbose("Device Status - ", status);
        completion(status, std::nullopt);
    });
}

void WebServices::getFilterTokensWithCompletionHandler(FilterTokensCompletion completion) {
    Dictionary device;
    if (auto uuid = kavloDevice_ ? kavloDevice_->uuid() : std::nullopt) device["uuid"] = *uuid;
    bridge_->getFilterTokenForDevice(Dictionary{{"device", std::move(device)}}, [completion = std::move(completion)](
                                                                                    Dictionary reply) {
        if (!completion) return;
        if (OptError error = commonError(reply, kGetFilterTokensErrorText)) {
            return completion(std::nullopt, std::move(error));
        }
        const Value r(std::move(reply));
        std::vector<WSFilterToken> tokens;
        for (const Value& t : listOf(r.find("filter_tokens"))) {
            tokens.push_back(WSFilterToken{describe(t.find("filter_token")), describe(t.find("managed_user_uuid"))});
        }
        completion(std::move(tokens), std::nullopt);
    });
}

void WebServices::getExemptedNetworksWithCompletionHandler(ExemptedNetworksCompletion completion) {
    bridge_->listAllNetworkOverrides(Dictionary{}, [completion = std::move(completion)](Dictionary reply) {
        if (!completion) return;
        if (OptError error = commonError(reply, kGetExemptedNetworksErrorText)) {
            return completion(std::nullopt, std::move(error));
        }
        const Value r(std::move(reply));
        WSExemptedNetworks result;
        for (const Value& child : listOf(r.find("managed_users"))) {
            std::vector<WSExemptedNetwork> networks;
            for (const Value& n : listOf(child.find("managed_networks"))) {
                networks.push_back(WSExemptedNetwork{describe(n.find("address")), describe(n.find("mask"))});
            }
            result[describe(child.find("uuid"))] = std::move(networks);
        }
        completion(std::move(result), std::nullopt);
    });
}

void WebServices::addManagedUserInfo(Dictionary userInfo, std::string parentUUID, DictionaryCompletion completion) {
    Dictionary request{{"user", std::move(userInfo)},
                       {"managers", Array{Value(Dictionary{{"uuid", std::move(parentUUID)}})}}};
    bridge_->addManagedUser(std::move(request), [completion = std::move(completion)](Dictionary reply) {
        if (!completion) return;
        if (OptError error = commonError(reply, kAddManagedUserErrorText)) {
            return completion(std::nullopt, std::move(error));
        }
        const Value r(std::move(reply));
        const Value* child = r.find("managed_user");
        Dictionary added;
        if (const Value* age = child ? child->find("age") : nullptr) added["age"] = *age;
        for (const char* key :
             {"name", "sorvel_id", "thumbnail", "gender", "uuid", "filter_level_id", "kavlo_user_id"}) {
            if (auto text = textOrAbsent(child ? child->find(key) : nullptr)) added[key] = *text;
        }
        completion(std::move(added), std::nullopt);
    });
}

void WebServices::resetUserPasswordForEmailID(std::optional<std::string> email, DictionaryCompletion completion) {
    Dictionary request;
    if (email) request["email"] = *email;
    bridge_->resetUserPassword(std::move(request), [completion = std::move(completion)](Dictionary reply) {
        if (!completion) return;
        if (OptError error = commonError(reply, kResetUserPasswordErrorText, true)) {
            return completion(std::nullopt, std::move(error));
        }
        completion(std::nullopt, std::nullopt);
    });
}

}  // namespace kavlo
