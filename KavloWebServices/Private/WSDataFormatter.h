#pragma once

// The abstract formatter of the XML client's format layer: turns an input dictionary into a
// request body and answer bytes into a dictionary. Format 0 (XML) is the only one.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KavloWebServices/Private/WebServiceIODef.h"
#include "KavloWebServices/Shared/WSObject.h"
#include "platform/base/Error.h"

namespace kws {

// What the library's settings give every formatter.
struct WSFormatSettings {
    // Signs requests that carry no session token (KAVLO_XML_PLACEHOLDER_KEY). A secret.
    std::string placeholderKey;
    // Largest answer read; bigger ones do not parse.
    std::size_t maxAnswerBytes = 16 * 1024 * 1024;
};

class WSDataFormatter {
public:
    WSDataFormatter(int dataFormat, std::optional<std::string> clientKey);
    virtual ~WSDataFormatter();
    WSDataFormatter(const WSDataFormatter&) = delete;
    WSDataFormatter& operator=(const WSDataFormatter&) = delete;

    // The abstract formatter accepts everything and writes nothing.
    virtual bool formatData(const WSObjectDictionary& input);
    virtual bool deformatData(std::string_view bytes);
    virtual std::optional<std::string> serialize();
    virtual void deserializeData(std::string_view bytes);

    const WSObjectDictionary& inputData() const { return inputData_; }
    const WSObjectDictionary& outputData() const { return outputData_; }
    const std::shared_ptr<const WebServiceIODef>& apiDefinition() const { return apiDefinition_; }
    void setApiDefinition(std::shared_ptr<const WebServiceIODef> definition) { apiDefinition_ = std::move(definition); }
    int dataFormat() const { return dataFormat_; }
    const kavlo::OptError& error() const { return error_; }
    const std::optional<std::string>& clientKey() const { return clientKey_; }
    const WSFormatSettings& settings() const { return settings_; }
    void setSettings(WSFormatSettings settings) { settings_ = std::move(settings); }

protected:
    WSObjectDictionary inputData_;
    WSObjectDictionary outputData_;
    std::shared_ptr<const WebServiceIODef> apiDefinition_;
    int dataFormat_ = 0;
    kavlo::OptError error_;
    std::optional<std::string> clientKey_;
    WSFormatSettings settings_;
};

}  // namespace kws
