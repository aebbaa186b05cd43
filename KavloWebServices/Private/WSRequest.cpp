#include "KavloWebServices/Private/WSRequest.h"

#include "KavloWebServices/KavloWebServices.h"
#include "KavloWebServices/Private/WSDataFormatFactory.h"

namespace kws {

WSRequest::WSRequest(const KavloWebServices& webService, const std::string& api, std::string clientKey)
    : apiDefinition_(std::make_shared<WebServiceIODef>(webService.apiDefinitionFor(api))),
      dataFormat_(webService.dataFormat()),
      clientKey_(std::move(clientKey)),
      settings_(webService.formatSettings()) {
    requestURL_ = webService.baseUrl() + apiDefinition_->url().value_or("") + apiDefinition_->apiName().value_or("");
}

WSRequest::~WSRequest() = default;

bool WSRequest::formatData() {
    kavlo::MutexLock lock(mutex_);
    dataFormatter_ = WSDataFormatFactory::dataFormatterWithDataFormat(dataFormat_, clientKey_);
    if (!dataFormatter_) return false;
    dataFormatter_->setApiDefinition(apiDefinition_);
    dataFormatter_->setSettings(settings_);
    if (!dataFormatter_->formatData(inputData_)) return false;
    requestString_ = dataFormatter_->serialize();
    return requestString_.has_value();
}

bool WSRequest::isFormableURL(const std::string& url) {
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
    static constexpr std::string_view kAllowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
    return url.find_first_not_of(kAllowed) == std::string::npos;
}

std::shared_ptr<const kavlo::URLRequest> WSRequest::httpRequest() {
    kavlo::MutexLock lock(mutex_);
    if (request_) return request_;
    if (!isFormableURL(requestURL_)) return nullptr;
    auto request = std::make_shared<kavlo::URLRequest>();
    request->method = "POST";
    request->url = requestURL_;
    request->body = requestString_.value_or("");
    request->headers.add("Content-Type", "application/xml; charset=utf-8");
    request->headers.add("Accept", "application/xml");
    request->headers.add("Content-Length", std::to_string(request->body.size()));
    // Answers are read whole and never cached; no redirects are followed.
    request->maxResponseSize = settings_.maxAnswerBytes;
    request_ = std::move(request);
    return request_;
}

std::string WSRequest::notification() const { return apiDefinition_->notification().value_or(""); }

WSObjectDictionary WSRequest::inputData() const {
    kavlo::MutexLock lock(mutex_);
    return inputData_;
}

void WSRequest::setInputData(WSObjectDictionary input) {
    kavlo::MutexLock lock(mutex_);
    inputData_ = std::move(input);
}

std::optional<std::string> WSRequest::requestString() const {
    kavlo::MutexLock lock(mutex_);
    return requestString_;
}

kavlo::OptError WSRequest::dataFormatterError() const {
    kavlo::MutexLock lock(mutex_);
    return dataFormatter_ ? dataFormatter_->error() : std::nullopt;
}

}  // namespace kws
