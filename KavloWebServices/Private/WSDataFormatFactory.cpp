#include "KavloWebServices/Private/WSDataFormatFactory.h"

#include "KavloWebServices/Private/XMLDataFormatter.h"

namespace kws {

std::unique_ptr<WSDataFormatter> WSDataFormatFactory::dataFormatterWithDataFormat(
    int dataFormat, std::optional<std::string> clientKey) {
    if (dataFormat != 0) return nullptr;
    return std::make_unique<XMLDataFormatter>(dataFormat, std::move(clientKey));
}

}  // namespace kws
