// Sign-in operations: they read the answer themselves to open, create and close the session.

#include "ZoltManager/Models/ZoltAnswer.h"
#include "ZoltManager/Private/ZoltConfiguration.h"
#include "ZoltManager/Private/ZoltOperations.h"
#include "ZoltManager/Private/ZoltRequest.h"
#include "ZoltManager/Private/ZoltSession.h"
#include "ZoltManager/Private/ZoltTrace.h"
#include "ZoltManager/ZoltManager.h"
#include "platform/value/Json.h"

namespace zolt {

namespace {

using Verdict = SignInVerdict;

// Reads the answer the way the sign-in operations do; a body that is not JSON is traced
// (without its bytes).
Verdict readVerdict(const ZoltResults& results, unsigned logLevel) {
    if (!results.data()) return {};
    auto parsed = kavlo::Json::parse(*results.data());
    if (!parsed) {
        trace::write(logLevel, kavlo::log::kDebug, "Error: " + parsed.error->localizedDescription());
        return {};
    }
    return signInVerdict(parsed.value);
}

std::optional<WSUser> credentialsOf(const std::optional<kavlo::Dictionary>& data) {
    if (!data) return std::nullopt;
    auto email = data->find("email");
    auto password = data->find("password");
    if (email == data->end() || password == data->end() || !email->second.isString() || !password->second.isString()) {
        return std::nullopt;
    }
    return WSUser(*email->second.asString(), *password->second.asString());
}

}  // namespace

void ZoltManager::login(std::optional<kavlo::Dictionary> dataDict, ZoltCompletion completion) {
    loginWith(configuration(), std::move(dataDict),
              [completion = std::move(completion)](ZoltResults results, bool) { completion(std::move(results)); });
}

void ZoltManager::loginWith(const std::shared_ptr<const ZoltConfiguration>& configuration,
                            std::optional<kavlo::Dictionary> dataDict, LoginCompletion completion) {
    constexpr const ZoltOperation& row = operation("login");
    auto call = prepare(configuration, row.path, row.authType, true, dataDict.has_value());
    if (!call) {
        completion(ZoltResults(ZoltResults::CustomError::failedToCreateRequest), false);
        return;
    }
    call->request->httpBodyParameters().add(*dataDict, std::string(row.wireKey));
    // The answer updates the session the call was made with, whatever set-up did since.
    auto session = configuration->session;
    const unsigned logLevel = configuration->logLevel;
    auto user = credentialsOf(dataDict);
    session->makeRequest(call->url, call->request, row.method, false,
                         [session, user, logLevel, completion = std::move(completion)](ZoltResults results) {
                             const Verdict v = readVerdict(results, logLevel);
                             const bool succeeded = v.success && v.token;
                             if (succeeded) session->loginSucceeded(*v.token, user, true);
                             completion(ZoltResults(results.data(), results.response(), results.error()), succeeded);
                         });
}

void ZoltManager::signup(std::optional<kavlo::Dictionary> dataDict, ZoltCompletion completion) {
    const auto configuration = this->configuration();
    constexpr const ZoltOperation& row = operation("signup");
    auto call = prepare(configuration, row.path, row.authType, true, dataDict.has_value());
    if (!call) {
        completion(ZoltResults(ZoltResults::CustomError::failedToCreateRequest));
        return;
    }
    call->request->httpBodyParameters().add(*dataDict, std::string(row.wireKey));
    auto session = configuration->session;
    const unsigned logLevel = configuration->logLevel;
    auto user = credentialsOf(dataDict);
    session->makeRequest(call->url, call->request, row.method, false,
                         [session, user, logLevel, completion = std::move(completion)](ZoltResults results) {
                             const Verdict v = readVerdict(results, logLevel);
                             // A sign-up neither renews the session nor replays what waits.
                             if (v.success && v.token) session->loginSucceeded(*v.token, user, false);
                             completion(ZoltResults(results.data(), results.response(), results.error()));
                         });
}

void ZoltManager::logout(ZoltCompletion completion) {
    const auto configuration = this->configuration();
    constexpr const ZoltOperation& row = operation("logout");
    auto call = prepare(configuration, row.path, row.authType, false, false);
    if (!call) {
        completion(ZoltResults(ZoltResults::CustomError::failedToCreateRequest));
        return;
    }
    auto session = configuration->session;
    const unsigned logLevel = configuration->logLevel;
    session->makeRequest(call->url, call->request, row.method, false,
                         [session, logLevel, completion = std::move(completion)](ZoltResults results) {
                             if (readVerdict(results, logLevel).success) session->reset();
                             completion(ZoltResults(results.data(), results.response(), results.error()));
                         });
}

}  // namespace zolt
