#include "KavloWebServices/Private/WSResponse.h"

#include "KavloWebServices/Private/WSDataFormatFactory.h"

namespace kws {

WSResponse::WSResponse(int dataFormat, std::shared_ptr<const WebServiceIODef> apiDefinition, WSFormatSettings settings)
    : apiDefinition_(std::move(apiDefinition)), dataFormat_(dataFormat), settings_(std::move(settings)) {}

WSResponse::~WSResponse() = default;

bool WSResponse::deformatData(std::string_view bytes) {
    responseData_ = std::string(bytes);
    // Reading needs no key.
    dataFormatter_ = WSDataFormatFactory::dataFormatterWithDataFormat(dataFormat_, std::nullopt);
    if (!dataFormatter_) return false;
    dataFormatter_->setApiDefinition(apiDefinition_);
    dataFormatter_->setSettings(settings_);
    if (!dataFormatter_->deformatData(responseData_)) return false;
    outputData_ = dataFormatter_->outputData();
    return true;
}

kavlo::OptError WSResponse::error() const { return dataFormatter_ ? dataFormatter_->error() : std::nullopt; }

}  // namespace kws
