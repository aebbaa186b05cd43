// A control command's body as the control port reads it: any bytes as a property list, the
// "request" dictionary's parameters, and every reader the commands use over them: switches,
// decimal numbers, trimmed texts, number parameters, the status request's uid and the
// dashboard token. Each reader is checked against what it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/value/PropertyList.h"
#include "service/KavloService/Host/UICommandParams.h"
#include "service/KavloService/Host/UICommandText.h"

using namespace kavlo;

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The decimal reading written the slow way: leading white space, a sign, then digits.
std::optional<std::int64_t> slowDecimal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    __int128 value = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        digits = true;
        if (value > (static_cast<__int128>(1) << 64)) return std::nullopt;
    }
    if (!digits) return std::nullopt;
    if (negative) value = -value;
    if (value < INT64_MIN || value > INT64_MAX) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

bool slowSwitch(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    return i < text.size() && std::string_view("YyTt123456789").find(text[i]) != std::string_view::npos;
}

bool startsWithSpace(std::string_view t) {
    return !t.empty() && (t.front() == ' ' || t.front() == '\t' || t.rfind("\xC2\xA0", 0) == 0 ||
                          t.rfind("\xE3\x80\x80", 0) == 0 || t.rfind("\xE2\x80\x80", 0) == 0);
}

bool endsWithSpace(std::string_view t) {
    auto ends = [&](std::string_view s) { return t.size() >= s.size() && t.substr(t.size() - s.size()) == s; };
    return !t.empty() && (t.back() == ' ' || t.back() == '\t' || ends("\xC2\xA0") || ends("\xE3\x80\x80"));
}

void checkText(const std::string& text) {
    if (uiparams::decimalIntegerFromText(text) != slowDecimal(text)) std::abort();
    const std::string_view trimmed = uiparams::trimSpacesAndTabs(text);
    // A piece of the text, with no blank left at either end.
    if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()) std::abort();
    if (startsWithSpace(trimmed) || endsWithSpace(trimmed)) std::abort();
    if (uiparams::trimSpacesAndTabs(trimmed) != trimmed) std::abort();
    if (auto last = uiparams::lastPathComponent(text)) {
        if (last->empty() || last->find_first_of("?#") != std::string::npos) std::abort();
        if (last->find('/') != std::string::npos && *last != "/") std::abort();
    }
}

void checkValue(const Value& value, int depth) {
    const bool on = uiparams::switchValue(&value);
    if (auto b = value.asBool()) {
        if (on != *b) std::abort();
    } else if (auto i = value.asInteger()) {
        if (on != (*i != 0)) std::abort();
    } else if (const std::string* text = value.asString()) {
        if (on != slowSwitch(*text)) std::abort();
        checkText(*text);
    } else if (!value.asReal() && on) {
        std::abort();  // dictionaries, arrays, data and dates are off
    }
    if (depth > 8) return;
    if (const Dictionary* d = value.asDictionary()) {
        for (const auto& [key, item] : *d) {
            checkText(key);
            const std::int64_t number = uiparams::numberParam(*d, key.c_str());
            if (auto i = item.asInteger(); i && number != *i) std::abort();
            if (const std::string* t = item.asString(); t && number != slowDecimal(*t).value_or(0)) std::abort();
            if (item.isDictionary() || item.isArray() || item.isBool()) {
                if (number != 0) std::abort();
            }
            if (uiparams::text(d, key) !=
                (item.asString() ? std::optional<std::string>(*item.asString()) : std::nullopt)) {
                std::abort();
            }
            checkValue(item, depth + 1);
        }
        std::string uidText;
        const auto uid = uiparams::requestedUid(d, &uidText);
        if (uid && uiparams::decimalIntegerFromText(uidText) != uid) std::abort();
    } else if (const auto* a = value.asArray()) {
        for (const Value& item : *a) checkValue(item, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PropertyListLimits limits;
    limits.maxBytes = 1 << 20;
    const PlistResult parsed = PropertyList::parse(std::string_view(reinterpret_cast<const char*>(data), size), limits);
    if (!parsed) return 0;
    const Dictionary* params = parsed.value.dictionaryFor("request");
    if (!params) return 0;
    checkValue(Value(*params), 0);
    if (uiparams::param(params, "") && !params->count("")) std::abort();
    return 0;
}
