#pragma once

// What the screens share during one run (nothing of it is written to disk): the signed-in
// account's profiles and mapping, the parent-mode record, the last status, the sign-in
// credentials, and the identifier stack behind the back button.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/KavloFilterStatus.h"
#include "client/KavloProfile.h"
#include "client/KavloProfileUID.h"
#include "client/UIInterface.h"

namespace kavlo::control {

// Never empty; its first entry is the home identifier, which occurs nowhere else.
class ScreenStack {
public:
    ScreenStack();
    // The home identifier resets the stack to it alone; any other is appended (repeats allowed).
    void push(const std::string& identifier);
    // Drops the last entry unless it is home, and returns the one then on top.
    std::string pop();
    const std::vector<std::string>& entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
};

struct AppState {
    std::optional<std::vector<ui::KavloProfilePtr>> kavloProfiles;
    std::optional<ui::KavloMapping> mapping;
    std::optional<ui::ParentModeRecord> parentModeMapping;
    std::shared_ptr<ui::KavloFilterStatus> status;
    std::optional<std::string> userEmail;
    std::optional<std::string> userPassword;
    std::optional<std::string> userName;
    ScreenStack viewControllerStack;

    // The account the parent-mode record is for; none without a record or an account in it.
    std::optional<std::string> parentModeUid() const {
        if (!parentModeMapping || !parentModeMapping->profile) return std::nullopt;
        return parentModeMapping->profile->uid;
    }
    // Parent mode ended: its saved profile goes back into the mapping under its account and the
    // record is cleared (a record without both leaves the mapping as it was).
    void disableParentMode();
    // A command answered code 8: the session is gone.
    void forgetSession();
};

}  // namespace kavlo::control
