#pragma once

// One REST call while it is prepared: token, headers, query and body parameters, and the signed
// envelope built from them at every send:
//
//   {"qorRequest":{"Checksum":C,"String":{"Request":{...parameters...}}}}
//
// C is HMAC-SHA256, keyed with the token, over token + T + client key, where T is the compact
// JSON of {"Request":{...}} with "/" written plain. The wire body is the same writer's output
// with every "/" written "\/", so the two texts of the Request object differ only there.
// Used by one task at a time; no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ZoltManager/Models/RestEntity.h"
#include "ZoltManager/Models/WSApi.h"
#include "ZoltManager/Models/WSClient.h"
#include "ZoltManager/Shared/APIType.h"
#include "ZoltManager/Shared/HttpMethod.h"
#include "platform/net/URLSession.h"

namespace zolt {

struct ZoltConfiguration;
class ZoltSession;

class ZoltRequest {
public:
    using APIType = zolt::APIType;
    static std::string_view rawValue(APIType t);
    // Exactly "login", "noauth" or "auth".
    static std::optional<APIType> apiTypeFromRaw(std::string_view raw);

    // Sets the time stamp and the type, then formats the request from the configuration's
    // session, client and api records. `configuration` also gives the login placeholder, the
    // client key and the trace level.
    ZoltRequest(const ZoltConfiguration& configuration, std::optional<APIType> authType);

    std::int64_t timeStamp() const { return timeStamp_; }
    void setTimeStamp(std::int64_t t) { timeStamp_ = t; }
    const std::optional<std::string>& token() const { return token_; }
    void setToken(std::optional<std::string> t) { token_ = std::move(t); }
    RestEntity& requestHttpHeaders() { return requestHttpHeaders_; }
    const RestEntity& requestHttpHeaders() const { return requestHttpHeaders_; }
    void setRequestHttpHeaders(RestEntity e) { requestHttpHeaders_ = std::move(e); }
    RestEntity& urlQueryParameters() { return urlQueryParameters_; }
    const RestEntity& urlQueryParameters() const { return urlQueryParameters_; }
    void setUrlQueryParameters(RestEntity e) { urlQueryParameters_ = std::move(e); }
    RestEntity& httpBodyParameters() { return httpBodyParameters_; }
    const RestEntity& httpBodyParameters() const { return httpBodyParameters_; }
    void setHttpBodyParameters(RestEntity e) { httpBodyParameters_ = std::move(e); }
    const std::optional<std::string>& httpBody() const { return httpBody_; }
    void setHttpBody(std::optional<std::string> b) { httpBody_ = std::move(b); }
    std::optional<APIType> authType() const { return authType_; }
    void setAuthType(std::optional<APIType> t) { authType_ = t; }

    // Chooses the token (an auth request the session's, or "" without one; the others the login
    // placeholder), then rebuilds the headers and the blocks, dropping members added since.
    void formatRequest(const ZoltSession* session, const std::optional<WSClient>& client,
                       const std::optional<WSApi>& api);
    RestEntity addRequestHeaders() const;
    // noauth: "api" alone; the others: "Client", "api", "Session" {"token"}. A missing record
    // is written as null.
    RestEntity addRequestBodyParameters(const std::optional<WSClient>& client, const std::optional<WSApi>& api) const;
    // The URL unchanged while there are no query parameters; else its query replaced by one
    // item "qorRequest" holding the signed parameters in Base64.
    std::string addURLQueryParameters(const std::string& url) const;
    // HMAC-SHA256 over token + text + client key, keyed with the token; "" without a token.
    std::string checkSum(std::string_view jsonText) const;
    // T: the text the checksum covers; none when there are no body parameters.
    std::optional<std::string> signedText() const;
    // The wire body; none without a path or without body parameters.
    std::optional<std::string> getHttpBody(const std::optional<std::string>& requestPath) const;
    // The request for the URL session; none without a URL.
    std::optional<kavlo::URLRequest> prepareRequest(const std::optional<std::string>& url,
                                                    const std::optional<std::string>& httpBody,
                                                    std::optional<HttpMethod> httpMethod, double timeout = 60) const;

private:
    std::int64_t timeStamp_ = 0;
    std::optional<std::string> token_;
    RestEntity requestHttpHeaders_;
    RestEntity urlQueryParameters_;
    RestEntity httpBodyParameters_;
    std::optional<std::string> httpBody_;
    std::optional<APIType> authType_;
    // From the configuration the request was made with.
    std::string loginToken_;
    std::string clientKey_;
    unsigned logLevel_ = 0;
};

// Bytes of a JSON object or array written back indented; none when they are not JSON.
std::optional<std::string> prettyPrintedJSONString(std::string_view data);

// JSON text with every "/" written "\/", as the platform writer of the wire form does. In JSON a
// "/" only occurs inside strings, so this touches nothing else.
std::string escapeSlashes(std::string_view json);

}  // namespace zolt
