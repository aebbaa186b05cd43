// A session leader's environment image: never a crash; what is taken is one of the named
// variables, each value free of NUL and control bytes, and XDG_RUNTIME_DIR only the uid's own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/session/SessionEnvironment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view image(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, value] : kavlo::displayVariables(image, 1000)) {
        if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "XAUTHORITY" && name != "XDG_SESSION_TYPE" &&
            name != "XDG_RUNTIME_DIR" && name != "LANG")
            __builtin_trap();
        if (value.empty() || value.size() > 1024) __builtin_trap();
        for (unsigned char c : value)
            if (c < 0x21 || c > 0x7e) __builtin_trap();
        if (name == "XDG_RUNTIME_DIR" && value != "/run/user/1000") __builtin_trap();
    }
    return 0;
}
