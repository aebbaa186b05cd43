#include "ZoltManager/Models/ZoltResponse.h"

namespace zolt {

ZoltResponse::ResponseStatus ZoltResponse::ResponseStatus::classify(std::int64_t statusCode) {
    switch (statusCode) {
        case 200: return ResponseStatus(Kind::ok, 0);
        case 400: return ResponseStatus(Kind::badRequest, 0);
        case 401: return ResponseStatus(Kind::unauthorized, 0);
        case 403: return ResponseStatus(Kind::forbidden, 0);
        case 404: return ResponseStatus(Kind::notFound, 0);
        case 408: return ResponseStatus(Kind::requestTimeout, 0);
        case 504: return ResponseStatus(Kind::gatewayTimeout, 0);
        default: break;
    }
    if (statusCode >= 500 && statusCode <= 599) return ResponseStatus(Kind::serverError, 0);
    return other(statusCode);
}

ZoltResponse::ZoltResponse(const std::optional<kavlo::URLResponse>& response) {
    if (!response) return;
    kavlo::URLResponse kept = *response;
    kept.body.clear();
    response_ = std::move(kept);
    httpStatusCode_ = response->statusCode;
    // Repeated fields (Set-Cookie) keep the last value, as a name-to-text map must.
    for (const auto& [name, value] : response->headers.fields()) headers_.add(value, name);
    responseStatus_ = ResponseStatus::classify(httpStatusCode_);
}

std::string ZoltResponse::description() const {
    if (!response_) return "(none)";
    return std::to_string(httpStatusCode_) + " " + response_->url;
}

}  // namespace zolt
