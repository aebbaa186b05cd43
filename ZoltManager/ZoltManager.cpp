#include "ZoltManager/ZoltManager.h"
#include "ZoltManager/Private/ZoltConfiguration.h"

#include <cmath>

#include "ZoltManager/Private/ZoltRequest.h"
#include "ZoltManager/Private/ZoltSession.h"
#include "ZoltManager/Private/ZoltTrace.h"
#include "ZoltManager/Shared/ZoltAdditions.h"
#include "common/URL.h"
#include "platform/log/Log.h"

namespace zolt {

namespace {

// Dispatch steps and answers run here unless the environment names a pool. Never destroyed:
// strands of it may still run when static destruction starts.
kavlo::IoContextPtr libraryPool() {
    static auto* pool = new kavlo::IoContextPtr(kavlo::IoContext::create(4, "ZoltREST"));
    return *pool;
}

}  // namespace

ZoltManager::ZoltManager() : configuration_(unsetConfiguration(environment_)) {}

std::shared_ptr<ZoltManager> ZoltManager::sharedInstance() {
    // Never destroyed: calls may still run on the pool when static destruction starts.
    static auto* instance = new std::shared_ptr<ZoltManager>(create());
    return *instance;
}

std::shared_ptr<ZoltManager> ZoltManager::create() { return std::shared_ptr<ZoltManager>(new ZoltManager()); }

std::shared_ptr<ZoltConfiguration> ZoltManager::unsetConfiguration(const ZoltEnvironment& environment) {
    auto c = std::make_shared<ZoltConfiguration>();
    c->clientKey = environment.secrets.defaultClientKey;
    c->sessionlessToken = environment.secrets.sessionlessToken;
    c->loginToken = environment.secrets.loginToken;
    c->clock = environment.clock ? environment.clock : kavlo::Clock::system();
    return c;
}

void ZoltManager::setEnvironment(ZoltEnvironment environment) {
    kavlo::MutexLock lock(mutex_);
    environment_ = std::move(environment);
    if (!setUp_) configuration_ = unsetConfiguration(environment_);
}

void ZoltManager::setup(std::optional<std::string> baseUrl, std::optional<std::string> clientId,
                        std::optional<std::string> clientVersion, std::optional<std::string> clientKey,
                        std::optional<std::string> sessionHash, std::optional<std::string> apiVersion,
                        std::optional<std::string> appVersion, std::optional<std::string> sessionlessToken,
                        unsigned logLevel) {
    if (!baseUrl) return;
    ZoltEnvironment environment;
    {
        kavlo::MutexLock lock(mutex_);
        environment = environment_;
    }
    // A built-in key that is not configured would sign every request wrongly: say which.
    std::string missing;
    auto need = [&missing](bool absent, const char* name) {
        if (!absent) return;
        if (!missing.empty()) missing += ", ";
        missing += name;
    };
    need(environment.secrets.loginToken.empty(), kavlo::Deployment::kRestLoginToken);
    need(!clientKey && environment.secrets.defaultClientKey.empty(), kavlo::Deployment::kRestDefaultClientKey);
    need(!sessionlessToken && environment.secrets.fallbackSessionlessToken.empty(),
         kavlo::Deployment::kRestFallbackSessionlessToken);
    if (!missing.empty()) {
        kavlo::log::error("ZoltManager: set-up refused, not configured: ", missing);
        return;
    }

    ZoltSession::Transport transport;
    transport.clock = environment.clock ? environment.clock : kavlo::Clock::system();
    transport.urlSession = environment.urlSession ? environment.urlSession : kavlo::URLSession::shared();
    transport.pool = environment.pool ? environment.pool : libraryPool();
    transport.requestTimeout = environment.requestTimeout;
    transport.logLevel = logLevel;
    // The route that matters is the one toward the server.
    kavlo::ReachabilityPtr monitor;
    if (auto url = kavlo::URL::parse(*baseUrl)) {
        monitor = environment.reachabilityForHost ? environment.reachabilityForHost(url->host())
                                                  : kavlo::Reachability::forHost(url->host());
        if (monitor) monitor->start(nullptr, {});
    }
    transport.reachability = std::make_shared<Reachability>(std::move(monitor));

    auto configuration = std::make_shared<ZoltConfiguration>();
    configuration->basePath = baseUrl;
    configuration->session = std::make_shared<ZoltSession>(weak_from_this(), baseUrl, std::move(transport));
    configuration->wsClient = WSClient(std::move(clientId), std::move(sessionHash), std::move(clientVersion));
    configuration->wsApi = WSApi(std::move(apiVersion), std::move(appVersion));
    configuration->clientKey = clientKey ? std::move(*clientKey) : environment.secrets.defaultClientKey;
    configuration->sessionlessToken =
        sessionlessToken ? std::move(*sessionlessToken) : environment.secrets.fallbackSessionlessToken;
    configuration->loginToken = environment.secrets.loginToken;
    configuration->logLevel = logLevel;
    configuration->clock = configuration->session->transport().clock;

    std::shared_ptr<const ZoltConfiguration> previous;
    {
        kavlo::MutexLock lock(mutex_);
        previous = std::move(configuration_);
        configuration_ = std::move(configuration);
        setUp_ = true;
    }
    trace::write(logLevel, kavlo::log::kInfo, "ZoltManager: set up for " + *baseUrl);
    // `previous` goes here, outside the lock: its session lives on while calls hold it.
}

std::shared_ptr<const ZoltConfiguration> ZoltManager::configuration() const {
    kavlo::MutexLock lock(mutex_);
    return configuration_;
}

void ZoltManager::update(const std::function<void(ZoltConfiguration&)>& change) {
    kavlo::MutexLock lock(mutex_);
    auto next = std::make_shared<ZoltConfiguration>(*configuration_);
    change(*next);
    configuration_ = std::move(next);
}

std::optional<std::string> ZoltManager::basePath() const { return configuration()->basePath; }
void ZoltManager::setBasePath(std::optional<std::string> basePath) {
    update([&](ZoltConfiguration& c) { c.basePath = std::move(basePath); });
}
std::shared_ptr<ZoltSession> ZoltManager::session() const { return configuration()->session; }
void ZoltManager::setSession(std::shared_ptr<ZoltSession> session) {
    update([&](ZoltConfiguration& c) { c.session = std::move(session); });
}
std::optional<WSClient> ZoltManager::wsClient() const { return configuration()->wsClient; }
void ZoltManager::setWsClient(std::optional<WSClient> client) {
    update([&](ZoltConfiguration& c) { c.wsClient = std::move(client); });
}
std::optional<WSApi> ZoltManager::wsApi() const { return configuration()->wsApi; }
void ZoltManager::setWsApi(std::optional<WSApi> api) {
    update([&](ZoltConfiguration& c) { c.wsApi = std::move(api); });
}

std::optional<ZoltManager::PreparedCall> ZoltManager::prepare(
    const std::shared_ptr<const ZoltConfiguration>& configuration, std::string_view path, ZoltRequest::APIType authType,
    bool needsData, bool hasData) {
    if (!configuration->basePath) {
        kavlo::log::warn("ZoltManager: ", path, " called before set-up");
        return std::nullopt;
    }
    // The path follows the base directly: the base URL ends in "/".
    std::string url = *configuration->basePath + std::string(path);
    if (!kavlo::URL::parse(url)) {
        kavlo::log::warn("ZoltManager: ", path, ": the base path and path make no URL");
        return std::nullopt;
    }
    if (!configuration->session) return std::nullopt;
    if (needsData && !hasData) {
        kavlo::log::warn("ZoltManager: ", path, " called without its data");
        return std::nullopt;
    }
    return PreparedCall{std::move(url), std::make_shared<ZoltRequest>(*configuration, authType)};
}

namespace {

// The value a keyed copy reads: at the top level of the caller's dictionary, or inside one of
// its dictionaries.
const kavlo::Value* sourceValue(const kavlo::Dictionary& data, const BodyKey& key) {
    const kavlo::Dictionary* from = &data;
    if (!key.inside.empty()) {
        auto outer = data.find(key.inside);
        from = outer == data.end() ? nullptr : outer->second.asDictionary();
        if (!from) return nullptr;
    }
    auto it = from->find(key.sourceKey());
    return it == from->end() ? nullptr : &it->second;
}

void addBodyKeys(const ZoltOperation& operation, const std::optional<kavlo::Dictionary>& data, RestEntity& body) {
    if (!data) return;
    switch (operation.shape) {
        case ZoltOperation::Shape::noData: break;
        case ZoltOperation::Shape::wholeDictionary: {
            kavlo::Value whole(*data);
            if (!operation.wholeDictionaryChecked || matches(whole, BodyValueType::dictionary)) {
                body.add(std::move(whole), std::string(operation.wireKey));
            }
            break;
        }
        case ZoltOperation::Shape::keyedCopy:
            for (std::size_t i = 0; i < operation.keyCount(); ++i) {
                const BodyKey& key = operation.keys[i];
                const kavlo::Value* value = sourceValue(*data, key);
                if (!value || !matches(*value, key.type)) continue;
                if (key.wrapped) {
                    body.add(kavlo::Dictionary{{std::string(key.sourceKey()), *value}}, std::string(key.wireKey));
                } else {
                    body.add(*value, std::string(key.wireKey));
                }
            }
            break;
    }
}

}  // namespace

void ZoltManager::perform(const ZoltOperation& operation, std::optional<kavlo::Dictionary> data,
                          ZoltCompletion completion) {
    const auto configuration = this->configuration();
    const auto authType = operation.sessionless ? ZoltRequest::APIType::noauth : operation.authType;
    const bool needsData = operation.takesData() && !operation.dataOptional;
    auto call = prepare(configuration, operation.path, authType, needsData, data.has_value());
    if (!call) {
        completion(ZoltResults(ZoltResults::CustomError::failedToCreateRequest));
        return;
    }
    RestEntity& body = call->request->httpBodyParameters();
    addBodyKeys(operation, data, body);
    if (!operation.constantKey.empty()) body.add(operation.constantValue, std::string(operation.constantKey));
    if (operation.sessionless) {
        auto it = data->find(operation.emailKey);
        const std::string* email = it == data->end() ? nullptr : it->second.asString();
        if (!email) {
            kavlo::log::warn("ZoltManager: ", operation.path, " called without a text e-mail");
            completion(ZoltResults(ZoltResults::CustomError::failedToCreateRequest));
            return;
        }
        // Read once, so the token and "timestamp" always belong together.
        const auto seconds = static_cast<std::int64_t>(std::floor(configuration->clock->wallNow()));
        const std::string token = md5Value(*email + configuration->sessionlessToken + std::to_string(seconds));
        call->request->setToken(token);
        kavlo::Dictionary session{
            {"token", token},
            {"timestamp", seconds},
            {"user", kavlo::Dictionary{{"email", *email}}},
            {"client", kavlo::Value()},
        };
        if (configuration->wsClient) session["client"] = kavlo::Value(configuration->wsClient->dictionary());
        body.add(std::move(session), "Session");
    }
    configuration->session->makeRequest(call->url, call->request, operation.method, false,
                                        [completion = std::move(completion)](ZoltResults r) {
                                            completion(ZoltResults(r.data(), r.response(), r.error()));
                                        });
}

}  // namespace zolt
