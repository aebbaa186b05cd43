#pragma once

// One call's request: its URL (base URL, the definition's "url", the API name), its input, and
// the HTTP POST with the signed XML body, built once on first use.

#include <memory>
#include <optional>
#include <string>

#include "KavloWebServices/Private/WSDataFormatter.h"
#include "KavloWebServices/Private/WebServiceIODef.h"
#include "KavloWebServices/Shared/WSObject.h"
#include "platform/base/Mutex.h"
#include "platform/net/URLSession.h"

namespace kws {

class KavloWebServices;

class WSRequest {
public:
    // The definition comes from the client's table entry for the API name (an empty definition
    // when it holds none).
    WSRequest(const KavloWebServices& webService, const std::string& api, std::string clientKey);
    ~WSRequest();
    WSRequest(const WSRequest&) = delete;
    WSRequest& operator=(const WSRequest&) = delete;

    // Writes the body; false when the formatter refused the input (dataFormatterError() says why).
    bool formatData();
    // The HTTP request, built on first use and then kept; nullptr when the URL cannot be formed.
    std::shared_ptr<const kavlo::URLRequest> httpRequest();
    // The definition's notification name ("" when it names none).
    std::string notification() const;

    const std::string& requestURL() const { return requestURL_; }
    WSObjectDictionary inputData() const;
    void setInputData(WSObjectDictionary input);
    const std::shared_ptr<const WebServiceIODef>& apiDefinition() const { return apiDefinition_; }
    std::string apiName() const { return apiDefinition_->apiName().value_or(""); }
    int dataFormat() const { return dataFormat_; }
    std::optional<std::string> requestString() const;
    const std::string& clientKey() const { return clientKey_; }
    // The error of the last formatting's formatter, if it gave one.
    kavlo::OptError dataFormatterError() const;

    // Whether a text is a URL the HTTP layer can carry (http or https, no characters a URL
    // cannot hold).
    static bool isFormableURL(const std::string& url);

private:
    mutable kavlo::Mutex mutex_;
    std::string requestURL_;  // set once, by the constructor
    WSObjectDictionary inputData_ GUARDED_BY(mutex_);
    std::shared_ptr<const WebServiceIODef> apiDefinition_;
    std::shared_ptr<const kavlo::URLRequest> request_ GUARDED_BY(mutex_);
    std::unique_ptr<WSDataFormatter> dataFormatter_ GUARDED_BY(mutex_);
    int dataFormat_ = 0;
    std::optional<std::string> requestString_ GUARDED_BY(mutex_);
    std::string clientKey_;
    WSFormatSettings settings_;
};

}  // namespace kws
