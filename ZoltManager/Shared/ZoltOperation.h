#pragma once

// One REST operation as a row of data: its path, method, authentication type and body keys.
// ZoltManager::perform turns a call of a row into one request. The operation families are
// tables of these rows.
//
//   constexpr BodyKey kKeys[] = {{"Device", BodyValueType::dictionary, "device"}};
//   constexpr ZoltOperation kRegister{.path = apiPath("API.Device.register"), .keys = kKeys};

#include <span>
#include <string_view>

#include "ZoltManager/Private/HttpMethod.h"
#include "ZoltManager/Private/ZoltRequest.h"
#include "platform/base/Value.h"

namespace zolt {

// What a value of the caller's dictionary must be for a keyed copy. Nothing is converted: an
// integer is not a string, a dictionary is not an array.
enum class BodyValueType { string, integer, dictionary, arrayOfDictionaries };

bool matches(const kavlo::Value& value, BodyValueType type);

struct BodyKey {
    std::string_view wireKey;
    BodyValueType type = BodyValueType::string;
    std::string_view callerKey = {};   // empty: the wire key
};

struct ZoltOperation {
    enum class Shape {
        noData,           // no data argument; only the blocks of the request's type
        wholeDictionary,  // the caller's dictionary, unchecked, under `wireKey`
        keyedCopy,        // each of `keys` whose value has its type
    };

    std::string_view path;
    HttpMethod method = HttpMethod::post;
    ZoltRequest::APIType authType = ZoltRequest::APIType::auth;
    Shape shape = Shape::keyedCopy;
    std::string_view wireKey = {};
    std::span<const BodyKey> keys = {};
    // Authenticates with a one-time token made from the caller's e-mail, the sessionless token
    // and the time, carried in a "Session" block of its own; the type is then noauth.
    bool sessionless = false;
    std::string_view emailKey = "email";
};

}  // namespace zolt
