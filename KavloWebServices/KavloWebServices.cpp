#include "KavloWebServices/KavloWebServices.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "KavloWebServices/Private/WSRequest.h"
#include "KavloWebServices/Private/WebServiceContext.h"
#include "KavloWebServices/Private/WebServiceIODef.h"
#include "KavloWebServices/Private/WebServiceSession.h"
#include "KavloWebServices/Shared/WSDataType.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "platform/value/PropertyList.h"

namespace kws {

namespace {

constexpr double kSendDelaySeconds = 0.1;
// Definition lists are small; anything bigger is not one of ours.
constexpr std::uintmax_t kMaxDefinitionBytes = 1024 * 1024;

}  // namespace

KavloWebServices::KavloWebServices(Passkey, std::string baseUrl, std::string clientKey)
    : baseUrl_(std::move(baseUrl)), clientKey_(std::move(clientKey)) {}

KavloWebServices::~KavloWebServices() {
    // Work still queued for the worker runs without this instance (it holds only weak
    // references to it); nothing new is taken.
    if (context_ && context_->worker) context_->worker->shutdown();
}

std::shared_ptr<KavloWebServices> KavloWebServices::kavloWebServiceWithBaseUrl(std::string baseUrl,
                                                                               std::string clientKey,
                                                                               const kavlo::Deployment& deployment,
                                                                               KavloWebServicesOptions options) {
    if (!options.callerExecutor) {
        kavlo::log::error("KavloWebServices: no executor for the send timers");
        return nullptr;
    }
    std::optional<std::string> placeholder = deployment.secret(kavlo::Deployment::kXmlPlaceholderKey);
    if (!placeholder) {
        kavlo::log::error("KavloWebServices: ", kavlo::Deployment::kXmlPlaceholderKey, " is not set");
        return nullptr;
    }
    if (placeholder->size() != 8) {
        kavlo::log::warn("KavloWebServices: ", kavlo::Deployment::kXmlPlaceholderKey, " is not 8 characters long");
    }

    auto client = std::make_shared<KavloWebServices>(Passkey{}, std::move(baseUrl), std::move(clientKey));
    std::string folder = WSDataType::definitionsFolderFor(deployment);
    WSDataType::setDefinitionsFolder(folder);
    client->loadAllApiDefinitions((std::filesystem::path(folder) / "APIDefs").string());

    auto context = std::make_shared<WebServiceContext>();
    context->callerExecutor = std::move(options.callerExecutor);
    context->clock = options.clock ? std::move(options.clock) : kavlo::Clock::system();
    context->notificationCenter =
        options.notificationCenter ? std::move(options.notificationCenter) : WSNotificationCenter::defaultCenter();
    context->formatSettings.placeholderKey = *placeholder;
    context->formatSettings.maxAnswerBytes = static_cast<std::size_t>(deployment.maxBody());
    context->dataFormat = client->dataFormat_;
    if (options.urlSession) {
        context->urlSession = std::move(options.urlSession);
    } else {
        kavlo::URLSessionConfig config;
        config.name = "WebServiceURL";
        config.extraCAFile = deployment.caFile().value_or("");
        config.maxResponseSize = deployment.maxBody();
        context->urlSession = std::make_shared<kavlo::URLSession>(std::move(config));
    }
    context->worker = kavlo::DispatchQueue::create("WebServiceThread");
    client->context_ = context;
    client->webServiceSession_ = WebServiceSession::sessionForWebservice(client, client->clientKey_, context);
    if (!client->webServiceSession_) return nullptr;
    // Ready once the worker has run.
    context->worker->sync([] {});
    kavlo::log::info("KavloWebServices: ready with ", client->webServiceDefs_.size(), " API definitions");
    return client;
}

void KavloWebServices::loadAllApiDefinitions(const std::string& folder) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".plist") files.push_back(it->path());
    }
    if (ec) kavlo::log::warn("KavloWebServices: cannot list ", folder);
    // A fixed order, so that of two lists with one "api" the same one always wins.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::error_code sizeError;
        if (!std::filesystem::is_regular_file(file, sizeError)) continue;
        auto size = std::filesystem::file_size(file, sizeError);
        if (sizeError || size > kMaxDefinitionBytes) continue;
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        kavlo::PlistResult parsed = kavlo::PropertyList::parse(bytes.str());
        if (!parsed || !parsed.value.isDictionary()) continue;
        const std::string* api = parsed.value.stringFor("api");
        if (!api) continue;
        webServiceDefs_[*api] = *parsed.value.asDictionary();
    }
}

const kavlo::Dictionary* KavloWebServices::apiDefinitionFor(const std::string& api) const {
    auto it = webServiceDefs_.find(api);
    return it == webServiceDefs_.end() ? nullptr : &it->second;
}

WSFormatSettings KavloWebServices::formatSettings() const { return context_->formatSettings; }

kavlo::DispatchQueuePtr KavloWebServices::webServiceThread() const { return context_->worker; }

std::shared_ptr<WSNotificationCenter> KavloWebServices::notificationCenter() const {
    return context_->notificationCenter;
}

std::vector<std::string> KavloWebServices::pendingOperations() const {
    kavlo::MutexLock lock(context_->lock);
    std::vector<std::string> names;
    for (const auto& entry : pendingOperations_) names.push_back(entry.apiname);
    return names;
}

std::shared_ptr<WSOperation> KavloWebServices::scheduledOperationForApi(const std::string& api,
                                                                        WSObjectDictionary input) {
    // Without a definition a call has no URL, no layout and no notification: refused at once.
    if (api.empty() || !apiDefinitionFor(api)) {
        kavlo::log::warn("KavloWebServices: no definition for the API \"", api, "\"; the call is refused");
        return nullptr;
    }
    auto operation = WSOperation::operationForApi(api, webServiceSession_, context_);
    if (!operation) return nullptr;
    auto request = std::make_shared<WSRequest>(*this, api, webServiceSession_->clientKey());
    request->setInputData(input);
    operation->setInputs(std::move(input));
    operation->setStatus(WSOperation::kStatusScheduled);

    enum class Action { QueueAndRefresh, Send, Queue, Follow } action;
    {
        kavlo::MutexLock lock(webServiceSession_->stateMutex());
        WebServiceSession::State& s = webServiceSession_->stateLocked();
        // A caller's login running now: the re-login asked for below will not start, so the call
        // waits for that login's outcome.
        const std::uint64_t behind = s.isCurrentlyLoggingIn && !s.isBeingRefreshed ? s.loginGeneration : 0;
        if (!webServiceSession_->isValidLocked() && !WebServiceIODef::isSessionlessApi(api) && s.autoLogin) {
            pendingOperations_.push_back({api, request, operation, behind});
            action = Action::QueueAndRefresh;
        } else if (!s.isCurrentlyLoggingIn) {
            if (api == "login") {
                s.isCurrentlyLoggingIn = true;
                ++s.loginGeneration;
            }
            action = Action::Send;
        } else if (api != "login") {
            pendingOperations_.push_back({api, request, operation, behind});
            action = Action::Queue;
        } else {
            loginFollowers_.push_back({operation, request->notification()});
            action = Action::Follow;
        }
    }

    switch (action) {
        case Action::QueueAndRefresh: {
            std::weak_ptr<KavloWebServices> weak = weak_from_this();
            context_->worker->post([weak] {
                if (auto self = weak.lock()) self->webServiceSession_->refreshWithWebService(self);
            });
            break;
        }
        case Action::Send: {
            kavlo::ExecutorPtr worker = context_->worker;
            context_->clock->callAfter(kSendDelaySeconds, context_->callerExecutor,
                                       [operation, request, worker] { operation->sendRequest(request, worker); });
            break;
        }
        case Action::Queue:
        case Action::Follow: break;
    }
    return operation;
}

WSObjectDictionary KavloWebServices::sessionBlocks() const {
    kavlo::MutexLock lock(webServiceSession_->stateMutex());
    const WebServiceSession::State& s = webServiceSession_->stateLocked();
    auto block = [](const WSObject& v) { return v.isAbsent() ? WSObject::null() : v; };
    return {{"Session", block(s.wsSession)}, {"Client", block(s.wsClient)}, {"Api", block(s.wsApi)}};
}

std::shared_ptr<WSOperation> KavloWebServices::scheduleWithSession(const std::string& api, OwnKeys own) {
    return scheduleWith(api, own, sessionBlocks());
}

std::shared_ptr<WSOperation> KavloWebServices::scheduleWith(const std::string& api, OwnKeys own,
                                                            WSObjectDictionary input) {
    for (const auto& [key, value] : own) {
        if (!value.isMissing()) input[key] = value;
    }
    return scheduledOperationForApi(api, std::move(input));
}

WSObject KavloWebServices::session() const {
    kavlo::MutexLock lock(webServiceSession_->stateMutex());
    const WSObject& v = webServiceSession_->stateLocked().wsSession;
    return v.isAbsent() ? WSObject::null() : v;
}

WSObject KavloWebServices::client() const {
    kavlo::MutexLock lock(webServiceSession_->stateMutex());
    const WSObject& v = webServiceSession_->stateLocked().wsClient;
    return v.isAbsent() ? WSObject::null() : v;
}

WSObject KavloWebServices::api() const {
    kavlo::MutexLock lock(webServiceSession_->stateMutex());
    const WSObject& v = webServiceSession_->stateLocked().wsApi;
    return v.isAbsent() ? WSObject::null() : v;
}

void KavloWebServices::refreshSessionDidFinish() {
    std::vector<PendingEntry> entries;
    {
        kavlo::MutexLock lock(context_->lock);
        entries.swap(pendingOperations_);
    }
    if (entries.empty()) return;
    WSObject renewed = session();
    kavlo::log::info("KavloWebServices: sending ", entries.size(), " held-back calls");
    for (PendingEntry& entry : entries) {
        WSObjectDictionary input = entry.request->inputData();
        if (!WebServiceIODef::isBackgroundApi(entry.apiname)) input["Session"] = renewed;
        entry.request->setInputData(std::move(input));
        entry.operation->sendRequest(entry.request, context_->worker);
    }
}

void KavloWebServices::refreshSessionDidFailWithError(const kavlo::Error& error) {
    std::vector<PendingEntry> entries;
    {
        kavlo::MutexLock lock(context_->lock);
        entries.swap(pendingOperations_);
    }
    kavlo::log::warn("KavloWebServices: dropping ", entries.size(), " held-back calls after a failed re-login");
    context_->notificationCenter->post(SessionRefreshFailedNotification, nullptr);
    // Each dropped call is still announced once, with the re-login's error.
    for (PendingEntry& entry : entries) {
        entry.operation->setStatus(WSOperation::kStatusConnectionFailed);
        entry.operation->setError(error);
        entry.operation->sendNotification(entry.request->notification());
    }
}

void KavloWebServices::loginDidFail(std::uint64_t generation, int status, const WSObjectDictionary& results,
                                    const kavlo::OptError& error) {
    std::vector<PendingEntry> dropped;
    {
        kavlo::MutexLock lock(context_->lock);
        auto behind = [generation](const PendingEntry& e) { return generation != 0 && e.behindLogin == generation; };
        std::copy_if(pendingOperations_.begin(), pendingOperations_.end(), std::back_inserter(dropped), behind);
        pendingOperations_.erase(std::remove_if(pendingOperations_.begin(), pendingOperations_.end(), behind),
                                 pendingOperations_.end());
    }
    if (dropped.empty()) return;
    // Why the login did not log in: its own error, else the server's status message.
    std::string reason;
    if (error) {
        reason = error->localizedDescription();
    } else if (auto found = results.find("Status"); found != results.end()) {
        if (RecordPtr record = found->second.asRecord()) reason = record->valueForKey("message").stringValue();
    }
    if (reason.empty()) reason = "the login did not complete (status " + std::to_string(status) + ")";
    kavlo::Error failure = kavlo::Error::make(KavloWebServiceErrorDomain, kWSErrorAutologinFailed,
                                              std::string(ErrorSessionInvalid) + " : " + reason);
    kavlo::log::warn("KavloWebServices: the login failed; ", dropped.size(), " calls held behind it fail too");
    for (PendingEntry& entry : dropped) {
        entry.operation->setStatus(WSOperation::kStatusConnectionFailed);
        entry.operation->setError(failure);
        entry.operation->sendNotification(entry.request->notification());
    }
}

void KavloWebServices::loginDidEnd(int status, const WSObjectDictionary& results, const kavlo::OptError& error) {
    std::vector<LoginFollower> followers;
    {
        kavlo::MutexLock lock(context_->lock);
        followers.swap(loginFollowers_);
    }
    for (LoginFollower& follower : followers) {
        follower.operation->setStatus(status);
        follower.operation->setResults(results);
        follower.operation->setError(error);
        follower.operation->sendNotification(follower.notification);
    }
}

}  // namespace kws
