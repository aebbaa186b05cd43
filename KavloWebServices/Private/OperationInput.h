#pragma once

// Building blocks of the operation methods' input dictionaries: list wrapping and the "dummy"
// all-users record. A value these give as absent is left out of the input.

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
inline WSObject listOf(const WSObject& items, std::string_view itemKey) {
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

// The list only when an array is given; absent (so left out) otherwise.
inline WSObject listIfGiven(const WSObject& items, std::string_view itemKey) {
    return items.isArray() ? listOf(items, itemKey) : WSObject();
}

// Absent for the all-users record.
inline WSObject unlessAllUsers(const WSObject& managedUser) {
    return isAllUsers(managedUser) ? WSObject() : managedUser;
}

// Absent for no list, an empty one, or one whose first item is the all-users record.
inline WSObject listUnlessAllUsers(const WSObject& items, std::string_view itemKey) {
    const WSObjectArray* list = items.asArray();
    if (!list || list->empty() || isAllUsers(list->front())) return WSObject();
    return listOf(items, itemKey);
}

// A flag argument: a number that is not zero. Anything else, a missing one included, is false.
inline bool flagValue(const WSObject& value) {
    const WSNumber* number = value.asNumber();
    return number && number->asDouble() != 0;
}

}  // namespace kws::operation_input
