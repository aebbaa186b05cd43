#include "KavloWebServices/Private/WSDataFormatter.h"

namespace kws {

WSDataFormatter::WSDataFormatter(int dataFormat, std::optional<std::string> clientKey)
    : dataFormat_(dataFormat), clientKey_(std::move(clientKey)) {}

WSDataFormatter::~WSDataFormatter() = default;

bool WSDataFormatter::formatData(const WSObjectDictionary& input) {
    inputData_ = input;
    return true;
}

bool WSDataFormatter::deformatData(std::string_view) { return true; }

std::optional<std::string> WSDataFormatter::serialize() { return std::nullopt; }

void WSDataFormatter::deserializeData(std::string_view) {}

}  // namespace kws
