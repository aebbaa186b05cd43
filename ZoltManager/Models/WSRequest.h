#pragma once

// A request waiting for a new login, with the completion that is still owed.

#include <memory>
#include <optional>
#include <string>

#include "ZoltManager/Models/ZoltResults.h"
#include "ZoltManager/Shared/HttpMethod.h"

namespace zolt {

class ZoltRequest;

class WSRequest {
public:
    WSRequest() = default;
    // Keeps all four only when the URL, the method and the request are present; otherwise the
    // record stays empty (and is never replayed).
    WSRequest(std::optional<std::string> url, std::optional<HttpMethod> method, std::shared_ptr<ZoltRequest> request,
              ZoltCompletion completionHandler);

    const std::optional<std::string>& url() const { return url_; }
    void setUrl(std::optional<std::string> u) { url_ = std::move(u); }
    std::optional<HttpMethod> httpMethod() const { return httpMethod_; }
    void setHttpMethod(std::optional<HttpMethod> m) { httpMethod_ = m; }
    const std::shared_ptr<ZoltRequest>& request() const { return request_; }
    void setRequest(std::shared_ptr<ZoltRequest> r) { request_ = std::move(r); }
    const ZoltCompletion& completionHandler() const { return completionHandler_; }
    void setCompletionHandler(ZoltCompletion c) { completionHandler_ = std::move(c); }

private:
    std::optional<std::string> url_;
    std::optional<HttpMethod> httpMethod_;
    std::shared_ptr<ZoltRequest> request_;
    ZoltCompletion completionHandler_ = [](ZoltResults) {};
};

}  // namespace zolt
