#include "platform/base/Value.h"

#include <cmath>
#include <limits>

namespace kavlo {

std::optional<bool> Value::asBool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<std::int64_t> Value::asInteger() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    return std::nullopt;
}

std::optional<double> Value::asReal() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    return std::nullopt;
}

std::optional<double> Value::asNumber() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&v_)) return *d;
    if (auto* b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

std::optional<std::int64_t> Value::asInt64() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
    if (auto* d = std::get_if<double>(&v_)) {
        if (!std::isfinite(*d)) return std::nullopt;
        // Out of range reals saturate instead of being undefined behaviour.
        if (*d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
        if (*d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<Date> Value::asDate() const {
    if (auto* d = std::get_if<Date>(&v_)) return *d;
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
    auto* d = asDictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

const std::string* Value::stringFor(std::string_view key) const {
    auto* v = find(key);
    return v ? v->asString() : nullptr;
}

std::optional<std::int64_t> Value::integerFor(std::string_view key) const {
    auto* v = find(key);
    return v ? v->asInt64() : std::nullopt;
}

std::optional<double> Value::numberFor(std::string_view key) const {
    auto* v = find(key);
    return v ? v->asNumber() : std::nullopt;
}

std::optional<bool> Value::boolFor(std::string_view key) const {
    auto* v = find(key);
    if (!v) return std::nullopt;
    if (auto b = v->asBool()) return b;
    // Property lists written by other tools often carry flags as 0/1 integers.
    if (auto i = v->asInteger()) return *i != 0;
    return std::nullopt;
}

const Dictionary* Value::dictionaryFor(std::string_view key) const {
    auto* v = find(key);
    return v ? v->asDictionary() : nullptr;
}

const Array* Value::arrayFor(std::string_view key) const {
    auto* v = find(key);
    return v ? v->asArray() : nullptr;
}

const Data* Value::dataFor(std::string_view key) const {
    auto* v = find(key);
    return v ? v->asData() : nullptr;
}

Value& Value::operator[](std::string_view key) {
    if (isNull()) v_ = Dictionary{};
    auto* d = asDictionary();
    if (!d) {
        v_ = Dictionary{};
        d = asDictionary();
    }
    auto it = d->find(key);
    if (it == d->end()) it = d->emplace(std::string(key), Value()).first;
    return it->second;
}

const char* Value::kindName(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::Integer: return "integer";
        case Kind::Real: return "real";
        case Kind::String: return "string";
        case Kind::Data: return "data";
        case Kind::Date: return "date";
        case Kind::Array: return "array";
        case Kind::Dictionary: return "dictionary";
    }
    return "?";
}

Data toData(std::string_view s) { return Data(s.begin(), s.end()); }
std::string toString(const Data& d) { return std::string(d.begin(), d.end()); }

}  // namespace kavlo
