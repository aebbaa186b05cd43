#pragma once

// Shared by the property-list fuzz targets: what we write from a parsed value reads back the
// same. Compared as written text (so NaN equals itself) from the second write on: the first
// replaces what XML cannot carry, which may fold two keys into one.

#include <string>

#include "platform/value/PropertyList.h"

namespace kavlo::fuzz {

inline bool stableAfterTwoWrites(const Value& v) {
    PropertyListLimits limits;
    const std::string once = PropertyList::toXML(v);
    limits.maxBytes = limits.maxValueBytes = once.size();
    auto a = PropertyList::parseXML(once, limits);
    if (!a) return false;
    const std::string twice = PropertyList::toXML(a.value);
    limits.maxBytes = limits.maxValueBytes = twice.size();
    auto b = PropertyList::parseXML(twice, limits);
    return b && PropertyList::toXML(b.value) == twice;
}

}  // namespace kavlo::fuzz
