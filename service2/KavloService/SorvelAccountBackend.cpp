#include "service2/KavloService/SorvelAccountBackend.h"

#include <utility>

#include "KavloWebServices/DataTypes/WSApi.h"
#include "KavloWebServices/DataTypes/WSClient.h"
#include "KavloWebServices/DataTypes/WSDevice.h"
#include "KavloWebServices/DataTypes/WSFilterLevel.h"
#include "KavloWebServices/DataTypes/WSFilterSummary.h"
#include "KavloWebServices/DataTypes/WSFilterToken.h"
#include "KavloWebServices/DataTypes/WSManagedUser.h"
#include "KavloWebServices/DataTypes/WSNetwork.h"
#include "KavloWebServices/DataTypes/WSOrganization.h"
#include "KavloWebServices/DataTypes/WSStatus.h"
#include "KavloWebServices/DataTypes/WSUser.h"
#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/KavloErrors.h"

namespace kavlo {

namespace {

using kws::WSObject;
using kws::WSObjectDictionary;

// The client refused the call at once; the reply's status lists errors.
constexpr std::int64_t kCallRefused = 400;
constexpr std::int64_t kReplyListsErrors = 401;

const SorvelAccountBackend::CallRules kLogin{kws::LoginNotification, AccountBackend::kLoginErrorText, false, true};
const SorvelAccountBackend::CallRules kMDMProfile{kws::GetMDMProfileForHashNotification,
                                                  AccountBackend::kSetupErrorText, false};
const SorvelAccountBackend::CallRules kRegister{kws::RegisterDeviceNotification,
                                                AccountBackend::kRegisterDeviceErrorText};
const SorvelAccountBackend::CallRules kDeviceInfo{kws::GetDeviceNotification, AccountBackend::kGetDeviceInfoErrorText};
const SorvelAccountBackend::CallRules kFilterTokens{kws::GetFilterTokenForDeviceNotification,
                                                    AccountBackend::kGetFilterTokensErrorText};
const SorvelAccountBackend::CallRules kFilterLevels{kws::ListAllGlobalFilterLevelsNotification,
                                                    SorvelAccountBackend::kGetFilterLevelsErrorText};
const SorvelAccountBackend::CallRules kNetworks{kws::ListAllManagedUserFilterNetworksNotification,
                                                AccountBackend::kGetExemptedNetworksErrorText};
const SorvelAccountBackend::CallRules kSummaries{kws::ListAllManagedUserFilterSummariesNotification,
                                                 SorvelAccountBackend::kGetFilterSummariesErrorText};

std::optional<std::string> text(const WSObject& v) {
    if (const std::string* s = v.asString()) return *s;
    if (const kws::WSNumber* n = v.asNumber()) return n->text();
    return std::nullopt;
}

// A copy: the list usually comes from a temporary.
kws::WSObjectArray list(const WSObject& v) {
    const kws::WSObjectArray* a = v.asArray();
    return a ? *a : kws::WSObjectArray{};
}

WSObject result(const WSObjectDictionary& results, const char* key) {
    auto it = results.find(key);
    return it == results.end() ? WSObject() : it->second;
}

template <class T>
std::shared_ptr<T> recordIn(const WSObjectDictionary& results, const char* key) {
    return result(results, key).asRecordOf<T>();
}

}  // namespace

std::shared_ptr<SorvelAccountBackend> SorvelAccountBackend::create(WebServiceSettings settings,
                                                                   std::shared_ptr<KavloDevice> device,
                                                                   std::shared_ptr<kws::KavloWebServices> client,
                                                                   ExecutorPtr callQueue,
                                                                   std::shared_ptr<kws::WSNotificationCenter> center) {
    std::shared_ptr<SorvelAccountBackend> backend(
        new SorvelAccountBackend(std::move(settings), std::move(device), std::move(client), std::move(callQueue)));
    backend->observe(std::move(center));
    return backend;
}

SorvelAccountBackend::SorvelAccountBackend(WebServiceSettings settings, std::shared_ptr<KavloDevice> device,
                                           std::shared_ptr<kws::KavloWebServices> client, ExecutorPtr callQueue)
    : settings_(std::move(settings)),
      device_(std::move(device)),
      client_(std::move(client)),
      callQueue_(std::move(callQueue)) {}

SorvelAccountBackend::~SorvelAccountBackend() {
    if (center_) {
        for (auto id : observers_) center_->removeObserver(id);
    }
}

void SorvelAccountBackend::observe(std::shared_ptr<kws::WSNotificationCenter> center) {
    center_ = center ? std::move(center) : kws::WSNotificationCenter::defaultCenter();
    std::weak_ptr<SorvelAccountBackend> weak = weak_from_this();
    for (const CallRules* rules :
         {&kLogin, &kMDMProfile, &kRegister, &kDeviceInfo, &kFilterTokens, &kFilterLevels, &kNetworks, &kSummaries}) {
        observers_.push_back(center_->addObserver(rules->notification, [weak](const auto& note) {
            if (auto self = weak.lock()) self->didFinish(note.name, note.object);
        }));
    }
}

void SorvelAccountBackend::call(const CallRules& rules,
                                std::function<kws::WSOperationPtr(kws::KavloWebServices&)> start, Reply reply) {
    auto refuse = [reply] { reply(KavloErrors::errorWithCode(kCallRefused, std::string(kApiCallErrorText)), {}); };
    if (!client_ || !callQueue_) {
        refuse();
        return;
    }
    std::weak_ptr<SorvelAccountBackend> weak = weak_from_this();
    callQueue_->post([weak, rules, start = std::move(start), reply = std::move(reply), refuse] {
        auto self = weak.lock();
        if (!self) return refuse();
        kws::WSOperationPtr operation = start(*self->client_);
        if (!operation || operation->error()) return refuse();
        // A reply may already have been announced (a transport failure that answers at once):
        // it waits in early_ and is delivered here.
        MutexLock lock(self->mutex_);
        const kws::WSOperation* key = operation.get();
        if (auto early = self->early_.find(key); early != self->early_.end()) {
            // The same object, not an ended one whose address this one took over.
            const bool same = early->second.operation.lock() == operation;
            WSObjectDictionary results = std::move(early->second.results);
            self->early_.erase(early);
            if (same) {
                lock.unlock();
                reply(replyError(results, rules), results);
                return;
            }
        }
        self->pending_.emplace(key, Pending{rules, reply, operation});
    });
}

void SorvelAccountBackend::didFinish(const std::string& notification, const kws::WSOperationPtr& operation) {
    if (!operation) return;
    const WSObjectDictionary results = operation->results();
    MutexLock lock(mutex_);
    auto it = pending_.find(operation.get());
    if (it == pending_.end()) {
        // Not bound yet, or another caller's operation of the same name: kept until bound. The
        // client announces each operation once; entries of ended operations go, and the rest
        // (other callers') are bounded by a cap.
        std::erase_if(early_, [](const auto& entry) { return entry.second.operation.expired(); });
        if (early_.size() >= 256) early_.erase(early_.begin());
        early_[operation.get()] = Early{operation, results};
        return;
    }
    Pending pending = std::move(it->second);
    pending_.erase(it);
    lock.unlock();
    if (notification != pending.rules.notification) log::warn("WebServices: a reply came under another name");
    pending.reply(replyError(results, pending.rules), results);
}

OptError SorvelAccountBackend::replyError(const WSObjectDictionary& results, const CallRules& rules) {
    auto status = recordIn<kws::WSStatus>(results, kws::WSOutputStatus);
    if (status) {
        const WSObject errors = status->errors();
        const bool listsErrors = errors.isArray() ? !errors.asArray()->empty() : !errors.isMissing();
        if (listsErrors) {
            return KavloErrors::errorWithCode(kReplyListsErrors, std::string(kWebServiceErrorText));
        }
    }
    const std::optional<std::string> code = status ? text(status->code()) : std::nullopt;
    if (code == "000") return std::nullopt;
    if (!code) return KavloErrors::errorWithCode(kavloerror::kServerCallFailed, std::string(rules.errorText));
    if (rules.isLogin && *code == "102") {
        return KavloErrors::errorWithCode(kavloerror::kWrongPassword, std::string(rules.errorText) + " - " + *code);
    }
    if (!rules.codeInUserData) {
        return KavloErrors::errorWithCode(kavloerror::kServerStatus, std::string(rules.errorText) + " - " + *code);
    }
    return KavloErrors::errorWithCode(kavloerror::kServerStatus, std::string(rules.errorText),
                                      Value(Dictionary{{"error_code", Value(*code)}}));
}

// --- Readers ---------------------------------------------------------------------------------

WSLoginInfo SorvelAccountBackend::loginInfoFromResults(const WSObjectDictionary& results) {
    WSLoginInfo info;
    auto organization = recordIn<kws::WSOrganization>(results, "Organization");
    auto user = organization ? organization->User().asRecordOf<kws::WSUser>() : nullptr;
    if (!user) return info;
    info.migrationStatus = text(user->migrationStatus());
    for (const WSObject& entry : list(user->ManagedUsers())) {
        auto child = entry.asRecordOf<kws::WSManagedUser>();
        if (!child) continue;
        WSProfileInfo profile;
        profile.identifier = text(child->childUserAccountId());
        profile.name = text(child->userName());
        const WSObject age = child->age();
        if (const kws::WSNumber* n = age.asNumber()) {
            profile.age = n->isInteger() ? Value(n->asInt64()) : Value(n->asDouble());
        } else if (auto t = text(age)) {
            profile.age = Value(*t);
        }
        profile.gender = text(child->gender());
        profile.thumbnailURL = text(child->thumbnail());
        profile.sorvelId = text(child->sorvelId());
        profile.oldIdentifier = text(child->kavloUserId());
        profile.filterLevelId = text(child->filterLevelId());
        info.profiles.push_back(std::move(profile));
    }
    return info;
}

std::map<std::string, std::string> SorvelAccountBackend::filterLevelsFromResults(const WSObjectDictionary& results) {
    std::map<std::string, std::string> levels;
    for (const WSObject& entry : list(result(results, kws::WSOutputFilterLevels))) {
        auto level = entry.asRecordOf<kws::WSFilterLevel>();
        if (!level) continue;
        const auto id = text(level->filterLevelId());
        if (!id) continue;
        // A later level replaces an earlier one; one without a name removes it.
        if (auto name = text(level->filterLevelName())) {
            levels[*id] = *name;
        } else {
            levels.erase(*id);
        }
    }
    return levels;
}

WSExemptedNetworks SorvelAccountBackend::exemptedNetworksFromResults(const WSObjectDictionary& results) {
    WSExemptedNetworks networks;
    for (const WSObject& entry : list(result(results, kws::WSOutputManagedUsers))) {
        auto child = entry.asRecordOf<kws::WSManagedUser>();
        if (!child) continue;
        const auto id = text(child->childUserAccountId());
        if (!id) continue;
        std::vector<WSExemptedNetwork> own;
        for (const WSObject& n : list(child->Networks())) {
            auto network = n.asRecordOf<kws::WSNetwork>();
            if (!network) continue;
            own.push_back(WSExemptedNetwork{text(network->address()).value_or(""), text(network->mask()).value_or("")});
        }
        networks[*id] = std::move(own);
    }
    return networks;
}

Array SorvelAccountBackend::filterSummariesFromResults(const WSObjectDictionary& results) {
    Array summaries;
    for (const WSObject& entry : list(result(results, kws::WSOutputFilterSummaries))) {
        auto summary = entry.asRecordOf<kws::WSFilterSummary>();
        if (!summary) continue;
        Dictionary d;
        auto flag = [&d](const char* key, const WSObject& v) {
            if (const kws::WSNumber* n = v.asNumber()) {
                d[key] = Value(n->asInt64() != 0);
            } else if (auto t = text(v)) {
                // A flag as text: "true"/"1" count.
                d[key] = Value(*t == "true" || *t == "1");
            }
        };
        flag("CategoriesPresent", summary->categoriesPresent());
        flag("UrlsPresent", summary->urlsPresent());
        flag("ScreenTimePresent", summary->screenTimePresent());
        flag("PhrasesPresent", summary->phrasesPresent());
        flag("VideosPresent", summary->videosPresent());
        flag("SocialMediaPresent", summary->socialMediaPresent());
        flag("TimeLimitsPresent", summary->timeLimitsPresent());
        flag("AppsPresent", summary->appsPresent());
        if (auto t = text(summary->updatedTime())) d["UpdatedTime"] = Value(*t);
        if (auto t = text(summary->managedUserId())) d["ManagedUserId"] = Value(*t);
        summaries.push_back(Value(std::move(d)));
    }
    return summaries;
}

// --- Calls -----------------------------------------------------------------------------------

void SorvelAccountBackend::loginAPIWithEmail(std::optional<std::string> email, std::optional<std::string> md5Password,
                                             LoginCompletion completion) {
    auto user = std::make_shared<kws::WSUser>();
    if (email) user->setEmail(*email);
    // The digest as the control client sent it (a secret: never logged).
    if (md5Password) user->setCurrentPassword(*md5Password);
    auto client = std::make_shared<kws::WSClient>();
    client->setClientId(settings_.clientID);
    client->setVersion(kClientVersion);
    client->setSessionHash(crypto::Uuid::random().toString(crypto::HexCase::Upper));
    auto api = std::make_shared<kws::WSApi>();
    api->setVersion(kApiVersion);
    api->setApp_version(kAppVersion);
    call(
        kLogin,
        [user, client, api](kws::KavloWebServices& ws) {
            return ws.login(WSObject(user), WSObject(client), WSObject(api), WSObject(true));
        },
        [completion](OptError error, const WSObjectDictionary& results) {
            if (!completion) return;
            if (error) return completion(std::move(error), std::nullopt);
            completion(std::nullopt, loginInfoFromResults(results));
        });
}

void SorvelAccountBackend::getMDMProfileWithCompletionHandler(TextCompletion completion) {
    auto device = std::make_shared<kws::WSDevice>();
    device->setProfileHash(device_ ? device_->profileHash() : std::string());
    call(
        kMDMProfile, [device](kws::KavloWebServices& ws) { return ws.getMDMProfileHashForDevice(WSObject(device)); },
        [completion](OptError error, const WSObjectDictionary& results) {
            if (!completion) return;
            if (error) return completion(std::nullopt, std::move(error));
            auto answer = recordIn<kws::WSDevice>(results, "Device");
            completion(answer ? text(answer->mdmProfileURL()) : std::nullopt, std::nullopt);
        });
}

void SorvelAccountBackend::registerDeviceForUser(ErrorTextCompletion completion) {
    auto device = std::make_shared<kws::WSDevice>();
    device->setProfileHash(device_ ? device_->profileHash() : std::string());
    auto child = std::make_shared<kws::WSManagedUser>();
    child->setChildUserAccountId(std::string());
    call(
        kRegister,
        [device, child](kws::KavloWebServices& ws) { return ws.registerDevice(WSObject(device), WSObject(child)); },
        [completion](OptError error, const WSObjectDictionary& results) {
            if (!completion) return;
            if (error) return completion(std::move(error), std::nullopt);
            auto answer = recordIn<kws::WSDevice>(results, "Device");
            completion(std::nullopt, answer ? text(answer->deviceId()) : std::nullopt);
        });
}

void SorvelAccountBackend::getDeviceInfoWithCompletionHandler(TextCompletion completion) {
    const auto uuid = device_ ? device_->uuid() : std::nullopt;
    if (!uuid) {
        // Not registered yet: nothing to ask.
        if (completion) completion(std::string(kNoDeviceUuid), std::nullopt);
        return;
    }
    auto device = std::make_shared<kws::WSDevice>();
    device->setDeviceId(*uuid);
    call(
        kDeviceInfo, [device](kws::KavloWebServices& ws) { return ws.getDeviceInfo(WSObject(device)); },
        [completion](OptError error, const WSObjectDictionary& results) {
            if (!completion) return;
            if (error) return completion(std::nullopt, std::move(error));
            auto answer = recordIn<kws::WSDevice>(results, "Device");
            completion(answer ? text(answer->deviceStatus()) : std::nullopt, std::nullopt);
        });
}

void SorvelAccountBackend::getFilterTokensWithCompletionHandler(FilterTokensCompletion completion) {
    auto device = std::make_shared<kws::WSDevice>();
    if (auto uuid = device_ ? device_->uuid() : std::nullopt) device->setDeviceId(*uuid);
    call(
        kFilterTokens,
        [device](kws::KavloWebServices& ws) { return ws.getFilterTokenForDevice(WSObject(device), WSObject()); },
        [completion](OptError error, const WSObjectDictionary& results) {
            if (!completion) return;
            if (error) return completion(std::nullopt, std::move(error));
            const WSObject tokens = result(results, kws::WSOutputFilterTokens);
            if (!tokens.isArray()) return completion(std::nullopt, std::nullopt);
            std::vector<WSFilterToken> out;
            for (const WSObject& entry : list(tokens)) {
                auto token = entry.asRecordOf<kws::WSFilterToken>();
                if (!token) continue;
                out.push_back(WSFilterToken{text(token->filterToken()).value_or(""),
                                            text(token->managedUserId()).value_or("<null>")});
            }
            completion(std::move(out), std::nullopt);
        });
}

void SorvelAccountBackend::getExemptedNetworksWithCompletionHandler(ExemptedNetworksCompletion completion) {
    call(
        kNetworks, [](kws::KavloWebServices& ws) { return ws.listFilterNetworksForManagedUser(WSObject()); },
        [completion](OptError error, const WSObjectDictionary& results) {
            if (!completion) return;
            if (error) return completion(std::nullopt, std::move(error));
            completion(exemptedNetworksFromResults(results), std::nullopt);
        });
}

void SorvelAccountBackend::getGlobalFilterLevelsWithCompletionHandler(TextMapCompletion completion) {
    call(
        kFilterLevels, [](kws::KavloWebServices& ws) { return ws.listAllGlobalFilterLevels(); },
        [completion](OptError error, const WSObjectDictionary& results) {
            if (!completion) return;
            if (error) return completion(std::nullopt, std::move(error));
            completion(filterLevelsFromResults(results), std::nullopt);
        });
}

void SorvelAccountBackend::getFilterSummaryForManagedUsers(std::optional<std::vector<WSManagedUser>> managedUsers,
                                                           ArrayCompletion completion) {
    // The older service always asks for every child: no list is sent.
    (void)managedUsers;
    call(
        kSummaries, [](kws::KavloWebServices& ws) { return ws.listFilterSummaryForManagedUsers(WSObject()); },
        [completion](OptError error, const WSObjectDictionary& results) {
            if (!completion) return;
            if (error) return completion(std::nullopt, std::move(error));
            completion(filterSummariesFromResults(results), std::nullopt);
        });
}

}  // namespace kavlo
