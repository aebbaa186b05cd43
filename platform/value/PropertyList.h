#pragma once

// Property lists: XML (libxml2, hardened) and binary (our own bounds-checked reader) in;
// the standard XML form out.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/Error.h"
#include "platform/value/Value.h"

namespace kavlo {

struct PropertyListLimits {
    std::size_t maxBytes = 10 * 1024 * 1024;  // KAVLO_MAX_PLIST
    unsigned maxDepth = 512;
    std::size_t maxObjects = 1000000;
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
    static PlistResult parseXML(std::string_view bytes, const PropertyListLimits& limits = {});
    static PlistResult parseBinary(std::string_view bytes, const PropertyListLimits& limits = {});

    // The standard XML form: header, DOCTYPE, version 1.0, tab indentation. Null has no XML
    // form; it is written as an empty string.
    static std::string toXML(const Value& value);
};

// Error domain of refused property lists.
inline constexpr const char* kPropertyListErrorDomain = "NSCocoaErrorDomain";
inline constexpr int kPropertyListReadCorruptError = 3840;

}  // namespace kavlo
