#pragma once

// The lock screen without Qt: what it shows (look of the kind, end line, switch title, mode)
// from the launch options, changed only by the service's accepted requests.

#include <string>

#include "apps/lock/core/LockLook.h"
#include "apps/lock/core/LockMessages.h"
#include "apps/lock/core/ScreenTimeArguments.h"

namespace kavlo::lock {

class LockScreenModel {
public:
    LockScreenModel(ScreenTimeArguments arguments, bool switchUserAvailable);

    const ScreenTimeArguments& arguments() const { return arguments_; }
    const LockMode& mode() const { return mode_; }
    const KindLook& look() const { return look_; }
    // The background image: named after the kind shown.
    const std::string& imageName() const { return imageName_; }
    const std::string& endLine() const { return endLine_; }
    const std::string& switchTitle() const { return switchTitle_; }

    // Applies an accepted request: a new end changes the end line only, a new kind the look and
    // the end line together. True when something shown changed.
    bool apply(const NewEndRequest& request);

private:
    ScreenTimeArguments arguments_;
    LockMode mode_;
    KindLook look_;
    std::string imageName_;
    std::string endLine_;
    std::string switchTitle_;
};

}  // namespace kavlo::lock
