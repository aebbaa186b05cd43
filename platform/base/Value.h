#pragma once

// The one value type passed between components: what property lists and JSON carry.
// Dictionaries keep their keys sorted, so every serialisation is deterministic.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kavlo {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;
using Data = std::vector<std::uint8_t>;

// Seconds since 1 January 2001 00:00:00 UTC (the property-list epoch).
struct Date {
    double absolute = 0;
    friend bool operator==(const Date&, const Date&) = default;
};

class Value {
public:
    enum class Kind { Null, Bool, Integer, Real, String, Data, Date, Array, Dictionary };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Value(T i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Date d) : v_(d) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dictionary d) : v_(std::move(d)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isInteger() const { return kind() == Kind::Integer; }
    bool isReal() const { return kind() == Kind::Real; }
    bool isNumber() const { return isInteger() || isReal() || isBool(); }
    bool isString() const { return kind() == Kind::String; }
    bool isData() const { return kind() == Kind::Data; }
    bool isDate() const { return kind() == Kind::Date; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }

    // Accessors of one kind. A value of another kind counts as absent.
    std::optional<bool> asBool() const;
    std::optional<std::int64_t> asInteger() const;
    std::optional<double> asReal() const;
    // Any number (integer, real or boolean) as a double or an integer; reals truncate.
    std::optional<double> asNumber() const;
    std::optional<std::int64_t> asInt64() const;
    const std::string* asString() const { return std::get_if<std::string>(&v_); }
    const Data* asData() const { return std::get_if<Data>(&v_); }
    std::optional<Date> asDate() const;
    const Array* asArray() const { return std::get_if<Array>(&v_); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&v_); }
    Array* asArray() { return std::get_if<Array>(&v_); }
    Dictionary* asDictionary() { return std::get_if<Dictionary>(&v_); }

    // Dictionary look-up: nullptr when this is not a dictionary or the key is absent.
    const Value* find(std::string_view key) const;
    // Typed look-ups on a dictionary; absent or of another kind gives nullopt / nullptr.
    const std::string* stringFor(std::string_view key) const;
    std::optional<std::int64_t> integerFor(std::string_view key) const;
    std::optional<double> numberFor(std::string_view key) const;
    std::optional<bool> boolFor(std::string_view key) const;
    const Dictionary* dictionaryFor(std::string_view key) const;
    const Array* arrayFor(std::string_view key) const;
    const Data* dataFor(std::string_view key) const;

    // Writable access: makes this a dictionary (or array) when it is null.
    Value& operator[](std::string_view key);

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

    static const char* kindName(Kind k);

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Date, Array, Dictionary> v_;
};

// Convenience: a dictionary literal, Value(dict({{"a", 1}, {"b", "x"}})).
inline Dictionary dict(std::initializer_list<std::pair<const std::string, Value>> items) { return Dictionary(items); }

Data toData(std::string_view s);
std::string toString(const Data& d);

}  // namespace kavlo
