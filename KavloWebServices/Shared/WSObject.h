#pragma once

// The values the XML client carries in input dictionaries, answers and records: text, numbers
// that remember their width (the writer types the numbers of background calls by it), bytes,
// lists, dictionaries, records, the null placeholder, and "absent".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/base/Value.h"

namespace kws {

class WSDataType;
class WSObject;
using RecordPtr = std::shared_ptr<WSDataType>;
using WSObjectArray = std::vector<WSObject>;
using WSObjectDictionary = std::map<std::string, WSObject, std::less<>>;

// A number with the width it was made with.
struct WSNumber {
    enum class Type { Bool, Int32, Int64, Float, Double };
    Type type = Type::Int64;
    std::int64_t integer = 0;  // Bool, Int32, Int64
    double real = 0;           // Float, Double

    bool isInteger() const { return type == Type::Bool || type == Type::Int32 || type == Type::Int64; }
    double asDouble() const { return isInteger() ? static_cast<double>(integer) : real; }
    std::int64_t asInt64() const { return isInteger() ? integer : static_cast<std::int64_t>(real); }
    // Decimal text: "1"/"0" for a boolean, the digits of an integer, the shortest text that
    // reads back as the same floating-point number.
    std::string text() const;

    friend bool operator==(const WSNumber&, const WSNumber&) = default;
};

class WSObject {
public:
    struct NullPlaceholder {
        friend bool operator==(NullPlaceholder, NullPlaceholder) { return true; }
    };
    enum class Kind { Absent, Null, String, Number, Data, Array, Dictionary, Record };

    WSObject() = default;  // absent
    WSObject(std::string s) : v_(std::move(s)) {}
    WSObject(std::string_view s) : v_(std::string(s)) {}
    WSObject(const char* s) : v_(std::string(s)) {}
    WSObject(bool b) : v_(WSNumber{WSNumber::Type::Bool, b ? 1 : 0, 0}) {}
    WSObject(int i) : v_(WSNumber{WSNumber::Type::Int32, i, 0}) {}
    // Every other integer type is a 64-bit integer.
    template <class T,
              std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int>, int> = 0>
    WSObject(T i) : v_(WSNumber{WSNumber::Type::Int64, static_cast<std::int64_t>(i), 0}) {}
    WSObject(float f) : v_(WSNumber{WSNumber::Type::Float, 0, static_cast<double>(f)}) {}
    WSObject(double d) : v_(WSNumber{WSNumber::Type::Double, 0, d}) {}
    WSObject(WSNumber n) : v_(n) {}
    WSObject(kavlo::Data d) : v_(std::move(d)) {}
    WSObject(WSObjectArray a) : v_(std::move(a)) {}
    WSObject(WSObjectDictionary d) : v_(std::move(d)) {}
    template <class T, std::enable_if_t<std::is_base_of_v<WSDataType, T>, int> = 0>
    WSObject(std::shared_ptr<T> record) {
        if (record) v_ = RecordPtr(std::move(record));
    }

    // The platform's null object: stands for an absent record or value inside a dictionary.
    static WSObject null() {
        WSObject o;
        o.v_ = NullPlaceholder{};
        return o;
    }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isAbsent() const { return kind() == Kind::Absent; }
    bool isNull() const { return kind() == Kind::Null; }
    // Absent or the null placeholder: what the writer treats as a missing value.
    bool isMissing() const { return isAbsent() || isNull(); }
    bool isString() const { return kind() == Kind::String; }
    bool isNumber() const { return kind() == Kind::Number; }
    bool isData() const { return kind() == Kind::Data; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }
    bool isRecord() const { return kind() == Kind::Record; }

    const std::string* asString() const { return std::get_if<std::string>(&v_); }
    const WSNumber* asNumber() const { return std::get_if<WSNumber>(&v_); }
    const kavlo::Data* asData() const { return std::get_if<kavlo::Data>(&v_); }
    const WSObjectArray* asArray() const { return std::get_if<WSObjectArray>(&v_); }
    const WSObjectDictionary* asDictionary() const { return std::get_if<WSObjectDictionary>(&v_); }
    WSObjectArray* asArray() { return std::get_if<WSObjectArray>(&v_); }
    WSObjectDictionary* asDictionary() { return std::get_if<WSObjectDictionary>(&v_); }
    RecordPtr asRecord() const {
        const RecordPtr* r = std::get_if<RecordPtr>(&v_);
        return r ? *r : nullptr;
    }
    template <class T>
    std::shared_ptr<T> asRecordOf() const {
        return std::dynamic_pointer_cast<T>(asRecord());
    }

    // Dictionary look-up; absent when this is not a dictionary or has no such key.
    WSObject find(std::string_view key) const;
    // Text of a string value, or the fallback.
    std::string stringValue(std::string_view fallback = {}) const;

    // Records compare by identity, everything else by value.
    friend bool operator==(const WSObject& a, const WSObject& b) { return a.v_ == b.v_; }

    static const char* kindName(Kind kind);

private:
    std::variant<std::monostate, NullPlaceholder, std::string, WSNumber, kavlo::Data, WSObjectArray, WSObjectDictionary,
                 RecordPtr>
        v_;
};

}  // namespace kws
