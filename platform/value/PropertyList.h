#pragma once

// Property lists: XML (libxml2, hardened) and binary (our own bounds-checked reader) in;
// the standard XML form out.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/Error.h"
#include "platform/base/Value.h"

namespace kavlo {

struct PropertyListLimits {
    std::size_t maxBytes = 10 * 1024 * 1024;  // the input (KAVLO_MAX_PLIST)
    unsigned maxDepth = 512;                  // nested arrays and dictionaries
    // Values in the result, and string and data bytes in the result. A binary plist's object
    // referenced from several places counts each time, so a small file cannot expand into a
    // huge tree.
    std::size_t maxObjects = 1000000;
    std::size_t maxValueBytes = 64 * 1024 * 1024;
};

// The outcome of a parse: the value, or an error saying why the input was refused.
struct PlistResult {
    Value value;
    OptError error;
    explicit operator bool() const { return !error; }
};

class PropertyList {
public:
    // Reads an XML or binary ("bplist00") property list; anything else is an error.
    static PlistResult parse(std::string_view bytes, const PropertyListLimits& limits = {});
    // XML: no network, no DTD loading; a document declaring any entity is refused (entity
    // bombs, external entities). libxml2 caps element nesting at 256 on its own.
    static PlistResult parseXML(std::string_view bytes, const PropertyListLimits& limits = {});
    // Binary: UIDs come out as {"CF$UID": n}, the form XML plists give them; sets are refused;
    // 0x00 (null) gives Value().
    static PlistResult parseBinary(std::string_view bytes, const PropertyListLimits& limits = {});

    // The standard XML form: header, DOCTYPE, version 1.0, tab indentation, keys sorted.
    // What XML cannot carry is written as near as it gets: null as an empty string, a date in
    // whole seconds (rounded down, clamped to years 1..9999), control characters other than
    // tab, line feed and carriage return, and bytes that are not UTF-8, as U+FFFD.
    static std::string toXML(const Value& value);
};

// Error domain of refused property lists.
inline constexpr const char* kPropertyListErrorDomain = "NSCocoaErrorDomain";
inline constexpr int kPropertyListReadCorruptError = 3840;

}  // namespace kavlo
