#pragma once

// Records every user-switch report, from whichever thread it comes.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/KavloService/Host/UserSwitchDetection.h"

namespace kavlo::test {

class RecordingUserSwitchDelegate : public UserSwitchDelegate {
public:
    using Name = std::optional<std::string>;
    void didUserSwitch(const Name& userName) override {
        std::lock_guard lock(mutex_);
        reports_.push_back(userName);
    }
    std::vector<Name> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Name> reports_;
};

}  // namespace kavlo::test
