#pragma once

// Hands out the formatter of a data format: 0 is XML; any other number has none.

#include <memory>
#include <optional>
#include <string>

#include "KavloWebServices/Private/WSDataFormatter.h"

namespace kws {

class WSDataFormatFactory {
public:
    static std::unique_ptr<WSDataFormatter> dataFormatterWithDataFormat(int dataFormat,
                                                                        std::optional<std::string> clientKey);
};

}  // namespace kws
