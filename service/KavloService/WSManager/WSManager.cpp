#include "service/KavloService/WSManager/WSManager.h"

#include <atomic>
#include <utility>

#include "platform/crypto/Crypto.h"
#include "platform/deployment/Deployment.h"
#include "platform/value/Json.h"

namespace kavlo {

namespace {

constexpr const char* kContactSupport = "Contact Support";

// The completion of one bridge call, called once: a second report from below is dropped.
class OnceReply {
public:
    OnceReply(const char* name, WSBridgeCompletion completion) : name_(name), completion_(std::move(completion)) {}
    void operator()(Dictionary reply) {
        if (called_.exchange(true)) {
            log::error("WSManager: ", name_, " reported twice; the second report is dropped");
            return;
        }
        if (completion_) completion_(std::move(reply));
    }

private:
    const char* name_;
    WSBridgeCompletion completion_;
    std::atomic<bool> called_{false};
};

}  // namespace

WSManagerSettings WSManagerSettings::fromDeployment(const Deployment& deployment) {
    WSManagerSettings s;
    s.baseURL = "https://" + deployment.get("KAVLO_REST_API_HOST", "rest.kavlo.invalid") + kApiPath;
    s.clientID = deployment.get("KAVLO_REST_CLIENT_ID", "E4A1C09B7D352");
    s.clientKey = deployment.secret(Deployment::kClientKey);
    s.sessionlessKey = deployment.secret(Deployment::kSessionlessKey);
    return s;
}

std::shared_ptr<WSManager> WSManager::sharedInstance() {
    // Made once, safe against concurrent first use; lives for the process.
    static const std::shared_ptr<WSManager> instance(new WSManager(zolt::ZoltManager::sharedInstance()));
    return instance;
}

std::shared_ptr<WSManager> WSManager::create(std::shared_ptr<zolt::ZoltManager> webservices) {
    return std::shared_ptr<WSManager>(new WSManager(std::move(webservices)));
}

WSManager::WSManager(std::shared_ptr<zolt::ZoltManager> webservices) : webservices_(std::move(webservices)) {}

std::string WSManager::createProfileHash() { return crypto::Uuid::random().toString(crypto::HexCase::Lower); }

bool WSManager::setUp(const WSManagerSettings& settings, zolt::ZoltEnvironment environment, ExecutorPtr queue) {
    std::string hash;
    {
        MutexLock lock(mutex_);
        if (queue_ || !queue || !webservices_) {
            if (queue_) log::warn("WSManager: already set up; a second set-up is ignored");
            return false;
        }
        queue_ = std::move(queue);
        sessionHash_ = getProfileHash();
        hash = sessionHash_;
    }
    // Presence of the secrets only: their values never reach the log.
    log::info("WSManager: REST client for ", settings.baseURL, ", client ", settings.clientID, " version ",
              settings.clientVersion, ", client key ", settings.clientKey ? "set" : "missing", ", sessionless key ",
              settings.sessionlessKey ? "set" : "missing", ", a new session hash");
    webservices_->setEnvironment(std::move(environment));
    webservices_->setup(settings.baseURL, settings.clientID, settings.clientVersion, settings.clientKey, hash,
                        std::string(WSManagerSettings::kApiVersion), std::string(WSManagerSettings::kAppVersion),
                        settings.sessionlessKey, settings.logLevel);
    return true;
}

bool WSManager::isSetUp() const {
    MutexLock lock(mutex_);
    return queue_ != nullptr;
}

std::string WSManager::sessionHash() const {
    MutexLock lock(mutex_);
    return sessionHash_;
}

Dictionary WSManager::notSetUpReply() {
    return Dictionary{{"status", Dictionary{{"code", "-1"}, {"error", kNotSetUpText}}}};
}

Dictionary WSManager::reduce(const zolt::ZoltResults& results, ReplyShape shape) {
    const auto& response = results.response();
    if (response && response->httpStatusCode() == 200) {
        const JsonResult parsed = Json::parse(results.data().value_or(std::string()));
        if (!parsed) {
            log::error("Error decoding : ", parsed.error ? parsed.error->localizedDescription() : std::string());
            return {};
        }
        if (!parsed.value.isDictionary()) {
            log::error("Could not cast JSON content as a Dictionary<String, Any>");
            return {};
        }
        const Dictionary* qor = parsed.value.dictionaryFor("qorResponse");
        if (!qor) return {};
        if (shape == ReplyShape::statusObject || shape == ReplyShape::statusObjectHook) {
            const Value q(*qor);
            const Dictionary* status = q.dictionaryFor("status");
            return status ? *status : Dictionary{};
        }
        return *qor;
    }

    const std::string error = results.error() ? results.error()->localizedDescription() : std::string(kContactSupport);
    switch (shape) {
        case ReplyShape::statusObjectHook:
        case ReplyShape::qorResponseHook:
            if (auto custom = results.customError()) handleError(*custom);
            return {};
        case ReplyShape::qorResponseFlat:
            return Dictionary{{"status", response ? Value(response->httpStatusCode()) : Value(-1)}, {"error", error}};
        case ReplyShape::qorResponse:
        case ReplyShape::statusObject: break;
    }
    const std::string code = response ? std::to_string(response->httpStatusCode()) : std::string("-1");
    return Dictionary{{"status", Dictionary{{"code", code}, {"error", error}}}};
}

void WSManager::bridge(const char* name, RestCall call, ReplyShape shape, WSBridgeCompletion completion) {
    auto reply = std::make_shared<OnceReply>(name, std::move(completion));
    ExecutorPtr queue;
    {
        MutexLock lock(mutex_);
        queue = queue_;
    }
    if (!queue) {
        log::warn("WSManager: ", name, " before set-up");
        (*reply)(notSetUpReply());
        return;
    }
    queue->post([self = shared_from_this(), call = std::move(call), shape, reply] {
        call(*self->webservices_,
             [self, shape, reply](zolt::ZoltResults results) { (*reply)(self->reduce(results, shape)); });
    });
}

namespace {

using Op = void (zolt::ZoltManager::*)(std::optional<Dictionary>, zolt::ZoltCompletion);

std::function<void(zolt::ZoltManager&, zolt::ZoltCompletion)> withData(Op op, Dictionary data) {
    return [op, data = std::move(data)](zolt::ZoltManager& zm, zolt::ZoltCompletion done) {
        (zm.*op)(data, std::move(done));
    };
}

}  // namespace

void WSManager::login(Dictionary data, WSBridgeCompletion completion) {
    bridge("login", withData(&zolt::ZoltManager::login, std::move(data)), ReplyShape::qorResponse,
           std::move(completion));
}

void WSManager::getMDMProfileForDevice(Dictionary data, WSBridgeCompletion completion) {
    bridge("getMDMProfileForDevice", withData(&zolt::ZoltManager::getMDMProfileForDevice, std::move(data)),
           ReplyShape::qorResponse, std::move(completion));
}

void WSManager::callMigrationForDevice(Dictionary data, WSBridgeCompletion completion) {
    bridge("callMigrationForDevice", withData(&zolt::ZoltManager::migrateDevice, std::move(data)),
           ReplyShape::statusObject, std::move(completion));
}

void WSManager::registerDevice(Dictionary data, WSBridgeCompletion completion) {
    bridge("registerDevice", withData(&zolt::ZoltManager::registerDevice, std::move(data)), ReplyShape::qorResponse,
           std::move(completion));
}

void WSManager::getDeviceInfo(Dictionary data, WSBridgeCompletion completion) {
    bridge("getDeviceInfo", withData(&zolt::ZoltManager::getDeviceInfo, std::move(data)), ReplyShape::qorResponse,
           std::move(completion));
}

void WSManager::getFilterTokenForDevice(Dictionary data, WSBridgeCompletion completion) {
    bridge("getFilterTokenForDevice", withData(&zolt::ZoltManager::getFilterTokenForDevice, std::move(data)),
           ReplyShape::qorResponse, std::move(completion));
}

void WSManager::getParentScreentimeSummary(Dictionary data, WSBridgeCompletion completion) {
    bridge("getParentScreentimeSummary", withData(&zolt::ZoltManager::getParentScreentimeSummary, std::move(data)),
           ReplyShape::qorResponse, std::move(completion));
}

void WSManager::getParentDashboardSummary(Dictionary data, WSBridgeCompletion completion) {
    bridge("getParentDashboardSummary", withData(&zolt::ZoltManager::getParentDashboardSummary, std::move(data)),
           ReplyShape::qorResponse, std::move(completion));
}

void WSManager::updateScreentimeUsage(Dictionary data, WSBridgeCompletion completion) {
    bridge("updateScreentimeUsage", withData(&zolt::ZoltManager::updateScreentimeUsage, std::move(data)),
           ReplyShape::qorResponse, std::move(completion));
}

void WSManager::listAllNetworkOverrides(Dictionary data, WSBridgeCompletion completion) {
    bridge("listAllNetworkOverrides", withData(&zolt::ZoltManager::listAllNetworkOverrides, std::move(data)),
           ReplyShape::qorResponse, std::move(completion));
}

void WSManager::resetUserPassword(Dictionary data, WSBridgeCompletion completion) {
    bridge("resetUserPassword", withData(&zolt::ZoltManager::resetUserPassword, std::move(data)),
           ReplyShape::statusObjectHook, std::move(completion));
}

void WSManager::listAllDevices(WSBridgeCompletion completion) {
    bridge(
        "listAllDevices", [](zolt::ZoltManager& zm, zolt::ZoltCompletion done) { zm.listAllDevices(std::move(done)); },
        ReplyShape::qorResponseFlat, std::move(completion));
}

void WSManager::getChildDashboardUrl(Dictionary data, WSBridgeCompletion completion) {
    bridge("getChildDashboardUrl", withData(&zolt::ZoltManager::getChildDashboardUrl, std::move(data)),
           ReplyShape::qorResponse, std::move(completion));
}

void WSManager::getSettingsStatus(Dictionary data, WSBridgeCompletion completion) {
    bridge("getSettingsStatus", withData(&zolt::ZoltManager::getContentsUpdateInfo, std::move(data)),
           ReplyShape::qorResponse, std::move(completion));
}

void WSManager::addManagedUser(Dictionary data, WSBridgeCompletion completion) {
    bridge("addManagedUser", withData(&zolt::ZoltManager::addManagedUser, std::move(data)), ReplyShape::qorResponse,
           std::move(completion));
}

void WSManager::requestGraceTime(Dictionary data, WSBridgeCompletion completion) {
    bridge("requestGraceTime", withData(&zolt::ZoltManager::requestGraceTime, std::move(data)),
           ReplyShape::statusObject, std::move(completion));
}

void WSManager::updateSuperviseStatus(Dictionary data, WSBridgeCompletion completion) {
    bridge("updateSuperviseStatus", withData(&zolt::ZoltManager::updateSuperviseStatus, std::move(data)),
           ReplyShape::qorResponseHook, std::move(completion));
}

}  // namespace kavlo
