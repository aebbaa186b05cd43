#pragma once

// One REST operation as a row of data: its path, method, authentication type and body shape.
// ZoltManager::perform turns a call of a row into one request; every operation of the library
// is a row of the one table in ZoltOperations.h.
//
//   ZoltOperation{.path = apiPath("API.Device.register"),
//                 .keys = {{{"managed_user", BodyValueType::dictionary}, {"device", BodyValueType::dictionary}}}}

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ZoltManager/Shared/APIType.h"
#include "ZoltManager/Shared/HttpMethod.h"
#include "platform/base/Value.h"

namespace zolt {

// What a value of the caller's dictionary must be for a keyed copy. Nothing is converted: an
// integer is not a string, a dictionary is not an array.
enum class BodyValueType { string, integer, dictionary, arrayOfDictionaries };

bool matches(const kavlo::Value& value, BodyValueType type);

struct BodyKey {
    std::string_view wireKey;  // empty: no key (the end of a row's list)
    BodyValueType type = BodyValueType::string;
    std::string_view callerKey = {};  // empty: the wire key
    // Read from inside this dictionary of the caller's instead of from the top level.
    std::string_view inside = {};
    // Sent as a new dictionary holding only {callerKey: value}: the rest of the caller's
    // dictionary stays behind.
    bool wrapped = false;

    constexpr std::string_view sourceKey() const { return callerKey.empty() ? wireKey : callerKey; }
};

struct ZoltOperation {
    static constexpr std::size_t kMaxKeys = 6;

    enum class Shape {
        noData,           // no data argument; only the blocks of the request's type
        wholeDictionary,  // the caller's dictionary, unchecked, under `wireKey`
        keyedCopy,        // each of `keys` whose value has its type
    };

    std::string_view path;
    HttpMethod method = HttpMethod::post;
    APIType authType = APIType::auth;
    Shape shape = Shape::keyedCopy;
    std::string_view wireKey = {};
    std::array<BodyKey, kMaxKeys> keys = {};
    // Authenticates with a one-time token made from the caller's e-mail, the sessionless token
    // and the time, carried in a "Session" block of its own; the type is then noauth.
    bool sessionless = false;
    std::string_view emailKey = "email";
    // Whole dictionary: sent only when it passes the dictionary test of a keyed copy.
    bool wholeDictionaryChecked = false;
    // An integer member every call adds, whatever the data ("confirm": 1).
    std::string_view constantKey = {};
    std::int64_t constantValue = 0;
    // Without data the call still goes, with none of the row's keys.
    bool dataOptional = false;

    constexpr std::size_t keyCount() const {
        std::size_t n = 0;
        while (n < keys.size() && !keys[n].wireKey.empty()) ++n;
        return n;
    }
    constexpr bool takesData() const { return shape != Shape::noData || sessionless; }
};

}  // namespace zolt
