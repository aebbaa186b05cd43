#pragma once

// Building blocks of the operation methods' input dictionaries: list wrapping, the "dummy"
// all-users record, and keys put only when their argument is there.

#include <string_view>

#include "KavloWebServices/Shared/WSDataType.h"
#include "KavloWebServices/Shared/WSObject.h"

namespace kws::operation_input {

// A WSManagedUser whose childUserAccountId is "dummy": every managed user of the account.
inline bool isAllUsers(const WSObject& value) {
    RecordPtr record = value.asRecord();
    return record && std::string_view(record->className()) == "WSManagedUser" &&
           record->valueForKey("childUserAccountId") == WSObject("dummy");
}

// One entry per item, in order: a dictionary as it is, anything else as {itemKey: item}. A
// missing or non-list argument gives an empty list.
inline WSObject wrapList(const WSObject& items, std::string_view itemKey) {
    WSObjectArray out;
    if (const WSObjectArray* list = items.asArray()) {
        out.reserve(list->size());
        for (const WSObject& item : *list) {
            if (item.isDictionary()) {
                out.push_back(item);
            } else {
                out.push_back(WSObject(WSObjectDictionary{{std::string(itemKey), item}}));
            }
        }
    }
    return WSObject(std::move(out));
}

// The key only when the argument is there: a missing value is never put into an input (a
// required one then fails the request with its path, and the call is announced with it).
inline void put(WSObjectDictionary& input, std::string_view key, const WSObject& value) {
    if (!value.isMissing()) input[std::string(key)] = value;
}

inline void putListIfGiven(WSObjectDictionary& input, std::string_view key, const WSObject& items,
                           std::string_view itemKey) {
    if (items.isArray()) input[std::string(key)] = wrapList(items, itemKey);
}

// No list, an empty one, or one whose first item is the all-users record.
inline bool isEmptyOrAllUsersList(const WSObject& items) {
    const WSObjectArray* list = items.asArray();
    return !list || list->empty() || isAllUsers(list->front());
}

// A flag argument: a number that is not zero. Anything else, a missing one included, is false.
inline bool flagValue(const WSObject& value) {
    const WSNumber* number = value.asNumber();
    return number && number->asDouble() != 0;
}

}  // namespace kws::operation_input
