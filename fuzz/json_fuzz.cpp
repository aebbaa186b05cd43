// JSON: never a crash or an exception, and serialising is stable after one round.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/value/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavlo;
    auto r = Json::parse(std::string_view(reinterpret_cast<const char*>(data), size), 1 << 20, 64);
    if (!r) {
        if (!r.error || r.error->code != kJsonReadCorruptError) __builtin_trap();
        return 0;
    }
    // NaN and infinities turn into null on the first write, so compare the second and third.
    for (bool pretty : {false, true}) {
        const std::string first = Json::serialize(r.value, pretty);
        auto back = Json::parse(first, first.size() + 1, 64);
        if (!back) __builtin_trap();
        const std::string second = Json::serialize(back.value, pretty);
        auto again = Json::parse(second, second.size() + 1, 64);
        if (!again || Json::serialize(again.value, pretty) != second) __builtin_trap();
    }
    return 0;
}
