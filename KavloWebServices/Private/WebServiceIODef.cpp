#include "KavloWebServices/Private/WebServiceIODef.h"

#include "platform/base/AsciiText.h"

namespace kws {

namespace {

std::optional<std::string> stringAt(const kavlo::Value* v) {
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

std::optional<kavlo::Dictionary> dictionaryAt(const kavlo::Value* v) {
    if (!v || !v->isDictionary()) return std::nullopt;
    return *v->asDictionary();
}

const kavlo::Value* child(const kavlo::Dictionary* d, std::string_view key) {
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

// The white space of a definition's text.
std::string_view trim(std::string_view s) { return kavlo::ascii::trim(s, " \t\r\n"); }

// Characters of a node path: element names and the "~" between them.
bool isPathChar(char c) { return kavlo::ascii::isAlnum(c) || c == '_' || c == '-' || c == '.' || c == '~'; }

}  // namespace

WebServiceIODef::WebServiceIODef(const kavlo::Dictionary* d) {
    if (!d) return;
    apiName_ = stringAt(child(d, "api"));
    url_ = stringAt(child(d, "url"));
    notification_ = stringAt(child(d, "notification"));
    const kavlo::Value* input = child(d, "input");
    const kavlo::Dictionary* in = input ? input->asDictionary() : nullptr;
    inputDef_ = dictionaryAt(child(in, "APIDef"));
    inputMap_ = stringAt(child(in, "mapping"));
    optionalVals_ = stringAt(child(in, "optional"));
    requiredVals_ = stringAt(child(in, "required"));
    const kavlo::Value* output = child(d, "output");
    const kavlo::Dictionary* out = output ? output->asDictionary() : nullptr;
    outputDef_ = dictionaryAt(child(out, "APIDef"));
    outputMap_ = stringAt(child(out, "mapping"));
}

std::string WebServiceIODef::mapping(const std::optional<std::string>& map, std::string_view key,
                                     std::string_view parentKey, std::string_view rootName) {
    if (!map || map->empty()) return std::string(key);
    std::string lookup = (parentKey == rootName) ? std::string(key) : std::string(parentKey) + "~" + std::string(key);
    std::string_view text = *map;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t semi = text.find(';', pos);
        std::string_view entry = text.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
        std::size_t colon = entry.find(':');
        if (colon != std::string_view::npos && kavlo::ascii::iequals(trim(entry.substr(0, colon)), lookup)) {
            std::string_view name = trim(entry.substr(colon + 1));
            return name.empty() ? std::string(key) : std::string(name);
        }
        if (semi == std::string_view::npos) break;
        pos = semi + 1;
    }
    return std::string(key);
}

std::string WebServiceIODef::inputMappingForKey(std::string_view key, std::string_view parentKey) const {
    return mapping(inputMap_, key, parentKey, "Request");
}

std::string WebServiceIODef::outputMappingForKey(std::string_view key, std::string_view parentKey) const {
    return mapping(outputMap_, key, parentKey, "response");
}

bool WebServiceIODef::isSessionlessApi(std::string_view api) {
    return api == "login" || api == "signup" || api == "reset" ||
           api == "managed_user/background/custom_task/status/update";
}

bool WebServiceIODef::isBackgroundApi(std::string_view api) {
    return api == "location/update" || api == "usage/mdm_end" || api == "usage/mdm_ping" ||
           api == "screen_time/usage/update" || api == "managed_user/background/custom_task/status/update";
}

bool WebServiceIODef::listsPath(std::string_view text, std::string_view path) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && !isPathChar(text[pos])) ++pos;
        std::size_t end = pos;
        while (end < text.size() && isPathChar(text[end])) ++end;
        if (end > pos && kavlo::ascii::iequals(text.substr(pos, end - pos), path)) return true;
        pos = end;
    }
    return false;
}

bool WebServiceIODef::validateKey(std::string_view path) const {
    if (optionalVals_ && !optionalVals_->empty() && listsPath(*optionalVals_, path)) return true;
    if (!requiredVals_ || requiredVals_->empty()) return true;
    return !listsPath(*requiredVals_, path);
}

}  // namespace kws
