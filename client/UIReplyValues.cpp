#include "client/UIReplyValues.h"

#include <cctype>
#include <charconv>

namespace kavlo::ui {

namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::optional<std::int64_t> decimalInteger(const Value* value) {
    if (!value) return std::nullopt;
    if (auto i = value->asInteger()) return *i;
    const std::string* text = value->asString();
    if (!text) return std::nullopt;
    std::string_view t(*text);
    while (!t.empty() && isSpace(t.front())) t.remove_prefix(1);
    while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::int64_t result = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), result);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return result;
}

bool boolValue(const Value* value) {
    if (!value) return false;
    if (auto b = value->asBool()) return *b;
    if (auto n = value->asNumber()) return *n != 0;
    const std::string* text = value->asString();
    if (!text) return false;
    std::size_t i = 0;
    while (i < text->size() && isSpace((*text)[i])) ++i;
    if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-')) ++i;
    while (i < text->size() && (*text)[i] == '0') ++i;
    if (i >= text->size()) return false;
    const char c = (*text)[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

const Value* member(const Dictionary& dictionary, std::string_view key) {
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : &it->second;
}

const Dictionary* dictionaryMember(const Dictionary& dictionary, std::string_view key) {
    const Value* v = member(dictionary, key);
    return v ? v->asDictionary() : nullptr;
}

const Array* arrayMember(const Dictionary& dictionary, std::string_view key) {
    const Value* v = member(dictionary, key);
    return v ? v->asArray() : nullptr;
}

std::optional<std::string> stringMember(const Dictionary& dictionary, std::string_view key) {
    const Value* v = member(dictionary, key);
    const std::string* s = v ? v->asString() : nullptr;
    if (!s) return std::nullopt;
    return *s;
}

}  // namespace kavlo::ui
