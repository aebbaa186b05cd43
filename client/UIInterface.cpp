#include "client/UIInterface.h"

#include <utility>

#include "client/UIErrors.h"
#include "client/UIReplyValues.h"
#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"

namespace kavlo::ui {

namespace {

UICompletion ignoringReply(UIInterface::ErrorCompletion completion) {
    return [completion = std::move(completion)](std::optional<Dictionary>, OptError error) {
        if (completion) completion(std::move(error));
    };
}

void setIfGiven(Dictionary& params, const char* key, std::optional<Value> value) {
    if (value) params[key] = std::move(*value);
}

void setIfGiven(Dictionary& params, const char* key, std::optional<std::string> value) {
    if (value) params[key] = Value(std::move(*value));
}

}  // namespace

UIInterface::UIInterface(Options options) : options_(std::move(options)) {}

std::shared_ptr<UIInterface> UIInterface::create(Options options) {
    std::shared_ptr<UIInterface> ui(new UIInterface(std::move(options)));
    std::lock_guard lock(ui->mutex_);
    ui->connection_ = ui->makeConnection();
    return ui;
}

std::shared_ptr<UIConnection> UIInterface::makeConnection() {
    // No delegate queue: the close comes on the main queue, like the completions.
    return UIConnection::initWithHostName(options_.host, options_.port, weak_from_this(), nullptr, options_.connection);
}

std::shared_ptr<UIConnection> UIInterface::connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

std::shared_ptr<UIConnection> UIInterface::connectionOrNew() {
    std::lock_guard lock(mutex_);
    if (!connection_) connection_ = makeConnection();
    return connection_;
}

void UIInterface::didCloseUIConnection(const std::shared_ptr<UIConnection>& connection) {
    std::lock_guard lock(mutex_);
    // A late close of an earlier connection leaves the current one alone.
    if (connection_ != connection) return;
    connection_.reset();
    log::info("UI Connection closed");
}

void UIInterface::sendOrClosed(int command, std::optional<Dictionary> params, ErrorCompletion completion) {
    auto c = connection();
    if (!c) {
        if (completion) completion(uiError(uierror::kConnectionClosed));
        return;
    }
    c->sendCommand(command, std::move(params), ignoringReply(std::move(completion)));
}

// --- Login ---------------------------------------------------------------------------------------

void UIInterface::loginCommand(int command, const std::string& email, const std::string& md5Passwd,
                               std::function<void(LoginReply, OptError)> completion) {
    Dictionary params{{"user", Value(Dictionary{{"email", Value(email)}, {"passwd", Value(md5Passwd)}})}};
    const bool firstLogin = command == kFirstLoginCommand;
    connectionOrNew()->sendCommand(
        command, std::move(params),
        [firstLogin, completion = std::move(completion)](std::optional<Dictionary> response, OptError error) {
            if (error || !response) {
                completion(LoginReply{}, std::move(error));
                return;
            }
            completion(readLoginReply(*response, firstLogin), std::nullopt);
        });
}

bool UIInterface::firstLoginWithEmail(const std::string& email, const std::string& md5Passwd,
                                      FirstLoginCompletion completion) {
    loginCommand(kFirstLoginCommand, email, md5Passwd, [completion = std::move(completion)](LoginReply r, OptError e) {
        completion(std::move(r.profiles), std::move(r.mapping), std::move(r.parentMode), std::move(r.accountThumbnail),
                   std::move(r.accountName), std::move(e));
    });
    return true;
}

bool UIInterface::loginWithEmail(const std::string& email, const std::string& md5Passwd, LoginCompletion completion) {
    loginCommand(kLoginCommand, email, md5Passwd, [completion = std::move(completion)](LoginReply r, OptError e) {
        completion(std::move(r.profiles), std::move(r.mapping), std::move(r.parentMode), std::move(e));
    });
    return true;
}

bool UIInterface::migrateLoginWithEmail(const std::string& email, const std::string& md5Passwd,
                                        LoginCompletion completion) {
    loginCommand(kMigrateLoginCommand, email, md5Passwd,
                 [completion = std::move(completion)](LoginReply r, OptError e) {
                     completion(std::move(r.profiles), std::move(r.mapping), std::move(r.parentMode), std::move(e));
                 });
    return true;
}

LoginReply UIInterface::readLoginReply(const Dictionary& response, bool firstLogin) {
    LoginReply reply;
    std::map<std::string, std::size_t> byIdentifier;
    if (const Array* profiles = arrayMember(response, "profiles")) {
        for (const Value& element : *profiles) {
            const Dictionary* p = element.asDictionary();
            if (!p) continue;
            auto identifier = stringMember(*p, "identifier");
            if (!identifier) continue;
            auto profile = std::make_shared<KavloProfile>();
            profile->identifier = *identifier;
            profile->name = stringMember(*p, "name");
            profile->thumbnailURL = stringMember(*p, "thumbnailurl");
            profile->thumbnail = stringMember(*p, "thumbnail");
            if (const Value* age = member(*p, "age")) profile->age = *age;
            profile->filteringLevel = stringMember(*p, "filteringlevel");
            // A later element with the same identifier replaces the earlier one in its place.
            auto [it, added] = byIdentifier.emplace(*identifier, reply.profiles.size());
            if (added) {
                reply.profiles.push_back(std::move(profile));
            } else {
                reply.profiles[it->second] = std::move(profile);
            }
        }
    }
    auto profileFor = [&](const std::string& identifier) -> KavloProfilePtr {
        auto it = byIdentifier.find(identifier);
        return it == byIdentifier.end() ? nullptr : reply.profiles[it->second];
    };

    if (const Array* mapping = arrayMember(response, "mapping")) {
        for (const Value& element : *mapping) {
            const Dictionary* m = element.asDictionary();
            if (!m) continue;
            auto profileId = stringMember(*m, "profileid");
            auto uuid = stringMember(*m, "uuid");
            if (!profileId || !uuid) continue;
            auto profile = profileFor(*profileId);
            if (!profile) continue;
            auto entry = std::make_shared<KavloProfileUID>();
            entry->kavloProfile = std::move(profile);
            reply.mapping[*uuid] = std::move(entry);
        }
    }

    if (const Dictionary* parentMode = dictionaryMember(response, "parentmode")) {
        const auto key = stringMember(*parentMode, "key");
        const auto duration = stringMember(*parentMode, "durationString");
        std::optional<ParentModeRecord> record = ParentModeRecord{};
        if (const Array* list = arrayMember(*parentMode, "mapping")) {
            for (const Value& element : *list) {
                const Dictionary* m = element.asDictionary();
                if (!m || !record) continue;
                auto profileId = stringMember(*m, "profileid");
                auto uuid = stringMember(*m, "uuid");
                if (!profileId || !uuid) continue;
                auto profile = profileFor(*profileId);
                if (!profile) {
                    // A profile the reply does not list: no parent-mode record at all.
                    record.reset();
                    continue;
                }
                auto entry = std::make_shared<KavloProfileUID>();
                entry->kavloProfile = std::move(profile);
                entry->uid = key;
                record->profile = std::move(entry);
                record->key = *uuid;
                record->duration = duration;
                record->endDate.reset();
                if (duration != "System Sleep") {
                    if (const Value* endDate = member(*parentMode, "endDate")) record->endDate = *endDate;
                }
            }
        }
        reply.parentMode = std::move(record);
    } else {
        log::info("NO");
    }

    if (firstLogin) {
        reply.accountThumbnail = stringMember(response, "user_account_thumbnail");
        reply.accountName = stringMember(response, "user_name");
    }
    return reply;
}

// --- Status --------------------------------------------------------------------------------------

void UIInterface::statusWithUID(std::int64_t uid, StatusCompletion completion) {
    std::optional<Dictionary> params;
    if (uid > 0) params = Dictionary{{"macuser", Value(Dictionary{{"uid", Value(std::to_string(uid))}})}};
    connectionOrNew()->sendCommand(
        kStatusCommand, std::move(params),
        [completion = std::move(completion)](std::optional<Dictionary> response, OptError error) {
            if (error || !response) {
                completion(nullptr, std::move(error));
                return;
            }
            completion(readStatusReply(*response), std::nullopt);
        });
}

std::shared_ptr<KavloFilterStatus> UIInterface::readStatusReply(const Dictionary& response) {
    auto status = std::make_shared<KavloFilterStatus>();
    static const Dictionary kNone;
    auto part = [&](const char* name) -> const Dictionary& {
        const Dictionary* d = dictionaryMember(response, name);
        return d ? *d : kNone;
    };
    const Dictionary& filter = part("filter");
    status->userpermissionrequired = member(filter, "userpermissionrequired") != nullptr;
    status->filteringEnabled = stringMember(filter, "filtering") == "1";
    status->filteringProfileInUse = stringMember(filter, "profile");
    status->networkExempted = stringMember(filter, "networkexempted") == "1";
    if (const Value* v = member(filter, "loginprogress")) status->loginProgress = *v;
    if (const Value* v = member(filter, "lastsyncerrorcode")) status->lastSyncErrorCode = *v;
    status->serviceVersion = stringMember(part("service"), "version");
    status->driverVersion = stringMember(part("driver"), "version");
    const Dictionary& sync = part("sync");
    status->syncTime = stringMember(sync, "synctime");
    status->syncStatusCode = decimalInteger(member(sync, "code")).value_or(0);
    status->syncInProgress = decimalInteger(member(sync, "syncInProgress")).value_or(0);
    status->syncStatusMessage = stringMember(sync, "message");
    const Dictionary& settings = part("settings");
    status->notifierEnabled = boolValue(member(settings, "notifierEnabled"));
    status->checkUpdatesEnabled = boolValue(member(settings, "checkUpdatesEnabled"));
    status->downloadUpdatesEnabled = boolValue(member(settings, "downloadUpdatesEnabled"));
    status->sendDiagnosticsEnabled = boolValue(member(settings, "sendDiagnosticsEnabled"));
    status->stagingServerEnabled = boolValue(member(settings, "stagingServerEnabled"));
    status->reply = response;
    return status;
}

// --- Mapping and switches ----------------------------------------------------------------------

Array UIInterface::mappingParameters(const KavloMapping& mapping) {
    Array list;
    for (const auto& [uuid, entry] : mapping) {
        if (!entry || !entry->kavloProfile || entry->kavloProfile->identifier.empty()) continue;
        // The service unmaps every account the list leaves out, and an entry it cannot read
        // would be left out: such an entry is not sent at all.
        if (!entry->uid) continue;
        list.push_back(Value(Dictionary{{"uuid", Value(uuid)},
                                        {"profileid", Value(entry->kavloProfile->identifier)},
                                        {"uid", Value(*entry->uid)}}));
    }
    return list;
}

void UIInterface::updateMapping(const KavloMapping& mapping, ErrorCompletion completion) {
    sendOrClosed(kMapCommand, Dictionary{{"mapping", Value(mappingParameters(mapping))}}, std::move(completion));
}

void UIInterface::setNotifierState(bool show, ErrorCompletion completion) {
    sendOrClosed(kNotifierStateCommand, Dictionary{{"show", Value(std::int64_t{show ? 1 : 0})}}, std::move(completion));
}

void UIInterface::setAutoUpdateCheckState(bool enabled, ErrorCompletion completion) {
    sendOrClosed(kAutoUpdateCheckCommand, Dictionary{{"enabled", Value(std::int64_t{enabled ? 1 : 0})}},
                 std::move(completion));
}

void UIInterface::setAutoUpdateDownloadState(bool enabled, ErrorCompletion completion) {
    sendOrClosed(kAutoUpdateDownloadCommand, Dictionary{{"enabled", Value(std::int64_t{enabled ? 1 : 0})}},
                 std::move(completion));
}

void UIInterface::setSendDiagnosticsState(bool send, ErrorCompletion completion) {
    sendOrClosed(kSendDiagnosticsCommand, Dictionary{{"send", Value(std::int64_t{send ? 1 : 0})}},
                 std::move(completion));
}

void UIInterface::uninstallKavloWithCompletionHandler(ErrorCompletion completion) {
    sendOrClosed(kUninstallCommand, std::nullopt, std::move(completion));
}

// --- Children, password, parent mode -----------------------------------------------------------

void UIInterface::addChildWithName(std::optional<Value> name, std::optional<Value> age, std::optional<Value> dob,
                                   std::optional<Value> filterLevel, std::optional<Value> timezone,
                                   std::optional<Data> imageData, ReplyCompletion completion) {
    Dictionary params;
    setIfGiven(params, "name", std::move(name));
    setIfGiven(params, "age", std::move(age));
    setIfGiven(params, "dob", std::move(dob));
    setIfGiven(params, "filterLevel", std::move(filterLevel));
    setIfGiven(params, "timezone", std::move(timezone));
    // The service reads the picture as Base64 text, not as property-list data.
    if (imageData) params["imageData"] = Value(crypto::base64Encode(crypto::ByteView(*imageData)));
    connectionOrNew()->sendCommand(
        kAddChildCommand, std::move(params),
        [completion = std::move(completion)](std::optional<Dictionary> response, OptError error) {
            if (error) response.reset();
            completion(std::move(response), std::move(error));
        });
}

void UIInterface::forgotPasswordForEmailID(std::optional<std::string> email, ErrorCompletion completion) {
    Dictionary params;
    setIfGiven(params, "email", std::move(email));
    connectionOrNew()->sendCommand(kResetPasswordCommand, std::move(params), ignoringReply(std::move(completion)));
}

void UIInterface::enableParentModeTill(Value endDate, std::optional<std::string> parameter,
                                       std::optional<std::string> durationString, std::optional<std::string> profileID,
                                       std::optional<std::string> uid, std::optional<std::string> uuid,
                                       ErrorCompletion completion) {
    Dictionary params{{"endDate", std::move(endDate)}};
    setIfGiven(params, "profileid", std::move(profileID));
    setIfGiven(params, "uid", std::move(uid));
    setIfGiven(params, "uuid", std::move(uuid));
    setIfGiven(params, "parameter", std::move(parameter));
    setIfGiven(params, "durationString", std::move(durationString));
    sendOrClosed(kEnableParentModeCommand, std::move(params), std::move(completion));
}

void UIInterface::stopParentModeWithParameter(std::optional<std::string> parameter, ErrorCompletion completion) {
    Dictionary params;
    setIfGiven(params, "parameter", std::move(parameter));
    // Like its twin: without a connection there is no parent mode to stop on it.
    sendOrClosed(kEnableParentModeCommand, std::move(params), std::move(completion));
}

}  // namespace kavlo::ui
