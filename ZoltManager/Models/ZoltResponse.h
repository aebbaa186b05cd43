#pragma once

// The HTTP side of a REST answer: status code, its class, and the header fields as texts.

#include <cstdint>
#include <optional>
#include <string>

#include "ZoltManager/Models/RestEntity.h"
#include "platform/net/URLSession.h"

namespace zolt {

class ZoltResponse {
public:
    // The class of a status code; `other` carries the code.
    class ResponseStatus {
    public:
        enum class Kind {
            none,
            ok,
            badRequest,
            unauthorized,
            forbidden,
            notFound,
            requestTimeout,
            serverError,
            gatewayTimeout,
            other,
        };

        ResponseStatus() = default;
        static ResponseStatus classify(std::int64_t statusCode);
        static ResponseStatus other(std::int64_t code) { return ResponseStatus(Kind::other, code); }

        Kind kind() const { return kind_; }
        // The code of `other`, else 0.
        std::int64_t code() const { return code_; }

        friend bool operator==(const ResponseStatus&, const ResponseStatus&) = default;

    private:
        ResponseStatus(Kind kind, std::int64_t code) : kind_(kind), code_(code) {}
        Kind kind_ = Kind::none;
        std::int64_t code_ = 0;
    };

    ZoltResponse() = default;
    // From the URL session's answer (its body is not kept here: ZoltResults holds it).
    explicit ZoltResponse(const std::optional<kavlo::URLResponse>& response);

    // The answer without its body.
    const std::optional<kavlo::URLResponse>& response() const { return response_; }
    void setResponse(std::optional<kavlo::URLResponse> r) { response_ = std::move(r); }
    std::int64_t httpStatusCode() const { return httpStatusCode_; }
    void setHttpStatusCode(std::int64_t c) { httpStatusCode_ = c; }
    const ResponseStatus& responseStatus() const { return responseStatus_; }
    void setResponseStatus(ResponseStatus s) { responseStatus_ = s; }
    const RestEntity& headers() const { return headers_; }
    void setHeaders(RestEntity h) { headers_ = std::move(h); }

    // "STATUS URL", for traces.
    std::string description() const;

private:
    std::optional<kavlo::URLResponse> response_;
    std::int64_t httpStatusCode_ = 0;
    ResponseStatus responseStatus_;
    RestEntity headers_;
};

}  // namespace zolt
