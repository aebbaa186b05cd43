// Binary property lists: never a crash or undefined behaviour, and any file we accept can be
// written as XML that our XML reader takes back unchanged (from the second write on: the first
// replaces what XML cannot carry, which may fold two keys into one).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/PlistRoundTrip.h"
#include "platform/value/PropertyList.h"

namespace {

using kavlo::fuzz::stableAfterTwoWrites;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavlo;
    PropertyListLimits limits;
    // Shallow enough for libxml2's own depth limit when the result is read back as XML, and
    // small enough to keep each run quick.
    limits.maxDepth = 100;
    limits.maxObjects = 100000;
    limits.maxValueBytes = 4 << 20;
    auto r = PropertyList::parseBinary(std::string_view(reinterpret_cast<const char*>(data), size), limits);
    if (!r) {
        if (!r.error || r.error->code != kPropertyListReadCorruptError || !r.value.isNull()) __builtin_trap();
        return 0;
    }
    if (!stableAfterTwoWrites(r.value)) __builtin_trap();
    return 0;
}
