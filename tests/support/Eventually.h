#pragma once

// Polling for a condition another thread makes true. The deadline only guards against a hang:
// no test passes or fails on how long the wait took.

#include <chrono>
#include <functional>
#include <thread>

namespace kavlo::test {

// True as soon as `condition` holds; false when it still does not after `deadline`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kavlo::test
