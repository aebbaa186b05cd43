// XML property lists: never a crash, and what we write from a parsed document reads back the
// same. Compared as written text (so NaN equals itself) from the second write on: the first
// may fold keys that differed only in characters XML cannot carry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/PlistRoundTrip.h"
#include "platform/value/PropertyList.h"

namespace {

unsigned depth(const kavlo::Value& v) {
    unsigned d = 0;
    if (auto* a = v.asArray())
        for (const auto& item : *a) d = std::max(d, depth(item));
    if (auto* m = v.asDictionary())
        for (const auto& [key, item] : *m) d = std::max(d, depth(item));
    return v.isArray() || v.isDictionary() ? d + 1 : 0;
}

using kavlo::fuzz::stableAfterTwoWrites;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavlo;
    PropertyListLimits limits;
    limits.maxBytes = 1 << 20;
    auto r = PropertyList::parseXML(std::string_view(reinterpret_cast<const char*>(data), size), limits);
    if (!r) {
        if (!r.error || r.error->code != kPropertyListReadCorruptError) __builtin_trap();
        return 0;
    }
    // Our output adds a <plist> root where the input may have had none; stay inside libxml2's
    // 256-element depth limit.
    if (depth(r.value) > 200) return 0;
    if (!stableAfterTwoWrites(r.value)) __builtin_trap();
    return 0;
}
