#pragma once

// The REST client of the maker's web services. One shared manager per process holds the base
// URL, the login session and the identity records every signed request carries; its user sets
// it up once and then calls the operations on it.
//
//   auto zm = zolt::ZoltManager::sharedInstance();
//   zm->setEnvironment(zolt::ZoltEnvironment::fromDeployment(deployment));
//   zm->setup(baseURL, clientId, clientVersion, std::nullopt, sessionHash, apiVersion, appVersion,
//             std::nullopt, kavlo::log::kServiceMask);
//   zm->login(kavlo::Dictionary{{"email", e}, {"password", hash}}, [](zolt::ZoltResults r) { ... });
//
// Every operation calls its completion exactly once: on the caller's thread for a call that
// cannot be made (before set-up, no URL, no data, no network), otherwise later on a strand of
// the library's pool. The completion judges the answer itself (HTTP status and the answer's
// "qorResponse" -> "status" -> "code", "000" meaning success); only the sign-in operations read
// it first, to keep the session.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZoltManager/Models/RestEntity.h"
#include "ZoltManager/Models/WSApi.h"
#include "ZoltManager/Models/WSClient.h"
#include "ZoltManager/Models/WSRequest.h"
#include "ZoltManager/Models/WSUser.h"
#include "ZoltManager/Models/ZoltResponse.h"
#include "ZoltManager/Models/ZoltResults.h"
#include "ZoltManager/Private/ZoltConfiguration.h"
#include "ZoltManager/Shared/ZoltEnvironment.h"
#include "ZoltManager/Shared/ZoltOperation.h"

namespace zolt {

class ZoltSession;

class ZoltManager : public std::enable_shared_from_this<ZoltManager> {
public:
    using WSClient = zolt::WSClient;
    using WSApi = zolt::WSApi;
    using WSUser = zolt::WSUser;
    using WSRequest = zolt::WSRequest;
    // The login operation's own completion: the results, and whether the login took.
    using LoginCompletion = std::function<void(ZoltResults, bool succeeded)>;

    // The process's manager, made once on first use (from any thread).
    static std::shared_ptr<ZoltManager> sharedInstance();
    // A manager of its own (tests); its session logs in again through it.
    static std::shared_ptr<ZoltManager> create();

    // The keys and facilities the next set-up uses. Before the first set-up it also gives the
    // client key and sessionless token that stand until then.
    void setEnvironment(ZoltEnvironment environment);

    // Without a base URL, does nothing. Otherwise replaces the base path, the session (a new
    // one: no token, no credentials, nothing held), the client and api records (each filled
    // only when all its texts are given), the client key (else the default key) and the
    // sessionless token (else the fallback token), and the level mask of the library's own
    // messages. Checks none of its texts. Refused (logged, nothing changed) when a built-in key
    // it would need is not configured.
    void setup(std::optional<std::string> baseUrl, std::optional<std::string> clientId,
               std::optional<std::string> clientVersion, std::optional<std::string> clientKey,
               std::optional<std::string> sessionHash, std::optional<std::string> apiVersion,
               std::optional<std::string> appVersion, std::optional<std::string> sessionlessToken,
               unsigned logLevel);

    std::optional<std::string> basePath() const;
    void setBasePath(std::optional<std::string> basePath);
    std::shared_ptr<ZoltSession> session() const;
    void setSession(std::shared_ptr<ZoltSession> session);
    std::optional<WSClient> wsClient() const;
    void setWsClient(std::optional<WSClient> client);
    std::optional<WSApi> wsApi() const;
    void setWsApi(std::optional<WSApi> api);
    // The current set-up as one snapshot.
    std::shared_ptr<const ZoltConfiguration> configuration() const;

    // The operation template: builds the row's request from `data` and hands it to the
    // session. A call that cannot be made (before set-up, no URL, no session, no data where
    // the row needs it, a sessionless row without a text e-mail) completes at once with
    // failedToCreateRequest. The completion gets the session's results unchanged.
    void perform(const ZoltOperation& operation, std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // Sign-in. On "000" with a session token the session keeps the token and, when the
    // dictionary holds text "email" and "password", the credentials; a login also renews the
    // session, ends a re-login and replays what waited. The completion comes after that.
    void login(std::optional<kavlo::Dictionary> dataDict, ZoltCompletion completion);
    void signup(std::optional<kavlo::Dictionary> dataDict, ZoltCompletion completion);
    // On "000" the session forgets token and credentials.
    void logout(ZoltCompletion completion);

    // The login against one set-up's session (the session's re-login uses its own).
    void loginWith(const std::shared_ptr<const ZoltConfiguration>& configuration,
                   std::optional<kavlo::Dictionary> dataDict, LoginCompletion completion);

private:
    ZoltManager();

    struct PreparedCall {
        std::string url;
        std::shared_ptr<ZoltRequest> request;
    };
    // The template's early steps: URL, session and data checks, then the request.
    static std::optional<PreparedCall> prepare(const std::shared_ptr<const ZoltConfiguration>& configuration,
                                               std::string_view path, ZoltRequest::APIType authType,
                                               bool needsData, bool hasData);
    void update(const std::function<void(ZoltConfiguration&)>& change);
    static std::shared_ptr<ZoltConfiguration> unsetConfiguration(const ZoltEnvironment& environment);

    mutable std::mutex mutex_;
    ZoltEnvironment environment_;
    bool setUp_ = false;
    std::shared_ptr<const ZoltConfiguration> configuration_;
};

}  // namespace zolt
