#pragma once

// Reads one answer's bytes into a dictionary of values and records, with the API's layout.

#include <memory>
#include <string>
#include <string_view>

#include "KavloWebServices/Private/WSDataFormatter.h"
#include "KavloWebServices/Private/WebServiceIODef.h"
#include "KavloWebServices/Shared/WSObject.h"

namespace kws {

class WSResponse {
public:
    WSResponse(int dataFormat, std::shared_ptr<const WebServiceIODef> apiDefinition, WSFormatSettings settings);
    ~WSResponse();

    // True when the answer was read into outputData().
    bool deformatData(std::string_view bytes);

    const std::string& responseData() const { return responseData_; }
    const std::shared_ptr<const WebServiceIODef>& apiDefinition() const { return apiDefinition_; }
    const WSObjectDictionary& outputData() const { return outputData_; }
    int dataFormat() const { return dataFormat_; }
    // Why the answer did not read, when the format layer can say (code 9 for server pages).
    kavlo::OptError error() const;

private:
    std::string responseData_;
    std::shared_ptr<const WebServiceIODef> apiDefinition_;
    WSObjectDictionary outputData_;
    std::unique_ptr<WSDataFormatter> dataFormatter_;
    int dataFormat_ = 0;
    WSFormatSettings settings_;
};

}  // namespace kws
