#include "ZoltManager/Models/WSRequest.h"

namespace zolt {

WSRequest::WSRequest(std::optional<std::string> url, std::optional<HttpMethod> method,
                     std::shared_ptr<ZoltRequest> request, ZoltCompletion completionHandler) {
    if (!url || !method || !request) return;
    url_ = std::move(url);
    httpMethod_ = method;
    request_ = std::move(request);
    if (completionHandler) completionHandler_ = std::move(completionHandler);
}

}  // namespace zolt
