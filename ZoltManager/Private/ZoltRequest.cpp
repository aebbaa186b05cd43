#include "ZoltManager/Private/ZoltRequest.h"

#include <cmath>

#include "ZoltManager/Private/API.h"
#include "ZoltManager/Private/ZoltConfiguration.h"
#include "ZoltManager/Private/ZoltSession.h"
#include "ZoltManager/Private/ZoltTrace.h"
#include "ZoltManager/Shared/ZoltAdditions.h"
#include "platform/value/Json.h"

namespace zolt {

namespace {

// Answers of these go to the device-activity diagnostics in the original; the texts keep it.
bool isDeviceActivityPath(std::string_view path) {
    return path == apiPath("API.Screentime.Usage.update") || path == apiPath("API.Apps.Usage.update") ||
           path == apiPath("API.ManagedUser.Activities.add") ||
           path == apiPath("API.ManagedUser.GraceTime.Sessionless.request");
}

}  // namespace

std::string_view ZoltRequest::rawValue(APIType t) {
    switch (t) {
        case APIType::login: return "login";
        case APIType::noauth: return "noauth";
        case APIType::auth: return "auth";
    }
    return "login";
}

std::optional<ZoltRequest::APIType> ZoltRequest::apiTypeFromRaw(std::string_view raw) {
    for (APIType t : {APIType::login, APIType::noauth, APIType::auth}) {
        if (rawValue(t) == raw) return t;
    }
    return std::nullopt;
}

ZoltRequest::ZoltRequest(const ZoltConfiguration& configuration, std::optional<APIType> authType)
    : timeStamp_(static_cast<std::int64_t>(std::floor(configuration.clock->wallNow()))),
      authType_(authType),
      loginToken_(configuration.loginToken),
      clientKey_(configuration.clientKey),
      logLevel_(configuration.logLevel) {
    formatRequest(configuration.session.get(), configuration.wsClient, configuration.wsApi);
}

void ZoltRequest::formatRequest(const ZoltSession* session, const std::optional<WSClient>& client,
                                const std::optional<WSApi>& api) {
    if (authType_ == APIType::auth) {
        token_ = (session ? session->authToken() : std::nullopt).value_or("");
    } else {
        token_ = loginToken_;
    }
    requestHttpHeaders_ = addRequestHeaders();
    httpBodyParameters_ = addRequestBodyParameters(client, api);
}

RestEntity ZoltRequest::addRequestHeaders() const {
    RestEntity headers;
    headers.add("application/json; charset=utf-8", "Content-Type");
    return headers;
}

RestEntity ZoltRequest::addRequestBodyParameters(const std::optional<WSClient>& client,
                                                 const std::optional<WSApi>& api) const {
    RestEntity body;
    auto apiBlock = api ? kavlo::Value(api->dictionary()) : kavlo::Value();
    if (authType_ == APIType::noauth) {
        body.add(std::move(apiBlock), "api");
        return body;
    }
    body.add(client ? kavlo::Value(client->dictionary()) : kavlo::Value(), "Client");
    body.add(std::move(apiBlock), "api");
    body.add(kavlo::Dictionary{{"token", token_ ? kavlo::Value(*token_) : kavlo::Value()}}, "Session");
    return body;
}

std::string ZoltRequest::checkSum(std::string_view jsonText) const {
    if (!token_) return {};
    std::string message;
    message.reserve(token_->size() + jsonText.size() + clientKey_.size());
    message.append(*token_).append(jsonText).append(clientKey_);
    return hmac(message, CryptoAlgorithm::SHA256, *token_);
}

std::optional<std::string> ZoltRequest::signedText() const {
    if (httpBodyParameters_.totalItems() == 0) return std::nullopt;
    kavlo::Value r(kavlo::Dictionary{{"Request", kavlo::Value(httpBodyParameters_.allValues())}});
    return kavlo::Json::serialize(r);
}

std::optional<std::string> ZoltRequest::getHttpBody(const std::optional<std::string>& requestPath) const {
    if (!requestPath) return std::nullopt;
    auto text = signedText();
    if (!text) return std::nullopt;
    const std::string checksum = checkSum(*text);

    kavlo::Value envelope(kavlo::Dictionary{
        {"qorRequest",
         kavlo::Value(kavlo::Dictionary{
             {"String", kavlo::Value(kavlo::Dictionary{{"Request", kavlo::Value(httpBodyParameters_.allValues())}})},
             {"Checksum", checksum},
         })},
    });
    std::string body = escapeSlashes(kavlo::Json::serialize(envelope));

    if (trace::enabled(logLevel_, kavlo::log::kDebug)) {
        trace::write(logLevel_, kavlo::log::kDebug, "\n ----------qorRequest--------------");
        std::string copy = trace::maskedJSON(body);
        if (isDeviceActivityPath(*requestPath)) copy = "Device activity extension " + copy;
        trace::write(logLevel_, kavlo::log::kDebug, copy);
    }
    return body;
}

std::string ZoltRequest::addURLQueryParameters(const std::string& url) const {
    if (urlQueryParameters_.totalItems() == 0) return url;
    const std::string j1 = escapeSlashes(kavlo::Json::serialize(kavlo::Value(urlQueryParameters_.allValues())));
    const std::string checksum = checkSum(j1);
    const std::string j2 =
        escapeSlashes(kavlo::Json::serialize(kavlo::Value(kavlo::Dictionary{{"checksum", checksum}})));
    // One object whose last member is "checksum": J1 without its "}", ", ", J2 without its "{".
    std::string q = j1.substr(0, j1.size() - 1) + ", " + j2.substr(1);

    const auto fragmentAt = url.find('#');
    const std::string fragment = fragmentAt == std::string::npos ? "" : url.substr(fragmentAt);
    std::string head = url.substr(0, fragmentAt);
    if (const auto queryAt = head.find('?'); queryAt != std::string::npos) head.resize(queryAt);
    // Base64's "+", "/" and "=" are all allowed in a query as they stand.
    std::string result = head + "?qorRequest=" + toBase64(q) + fragment;
    // The query carries the parameters (Base64 is no cover): only where it goes is traced.
    trace::write(logLevel_, kavlo::log::kDebug, "ZoltRequest: parameters moved into the query of " + head);
    return result;
}

std::optional<kavlo::URLRequest> ZoltRequest::prepareRequest(const std::optional<std::string>& url,
                                                             const std::optional<std::string>& httpBody,
                                                             std::optional<HttpMethod> httpMethod,
                                                             double timeout) const {
    if (!url) return std::nullopt;
    kavlo::URLRequest r;
    r.url = *url;
    r.timeout = timeout;
    if (httpMethod) r.method = std::string(zolt::rawValue(*httpMethod));
    for (const auto& [name, value] : requestHttpHeaders_.allValues()) {
        if (const std::string* text = value.asString()) {
            r.headers.set(name, *text);
        } else {
            r.headers.remove(name);
        }
    }
    if (httpBody) r.body = *httpBody;
    return r;
}

std::optional<std::string> prettyPrintedJSONString(std::string_view data) {
    auto parsed = kavlo::Json::parse(data);
    if (!parsed || !(parsed.value.isDictionary() || parsed.value.isArray())) return std::nullopt;
    return kavlo::Json::serialize(parsed.value, true);
}

std::string escapeSlashes(std::string_view json) {
    std::string out;
    out.reserve(json.size() + 16);
    for (char c : json) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace zolt
