// The three string arguments of a bus notification (name, object, userInfo), split from the
// input at its first two NUL bytes: the userInfo reader never crashes, keeps its bound, and
// gives only dictionaries, which write back to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "PlistRoundTrip.h"
#include "platform/notify/DistributedNotificationCenter.h"

using namespace kavlo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string_view parts[3];
    for (int i = 0; i < 2; ++i) {
        const auto nul = rest.find('\0');
        parts[i] = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    parts[2] = rest;

    const bool serviceOnly = isServiceOnlyNotificationName(parts[0]);
    if (serviceOnly && parts[0].substr(0, 10) != "com.kavlo.") __builtin_trap();

    constexpr std::size_t kMaxBytes = 4096;
    const auto userInfo = notificationUserInfo(parts[2], kMaxBytes);
    if (!userInfo) return 0;
    if (!userInfo->isDictionary() || parts[2].size() > kMaxBytes) __builtin_trap();
    if (!fuzz::stableAfterTwoWrites(*userInfo)) __builtin_trap();
    return 0;
}
