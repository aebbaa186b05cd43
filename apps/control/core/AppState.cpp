#include "apps/control/core/AppState.h"

#include "apps/control/core/ScreenIds.h"
#include "apps/control/core/Screens.h"
#include "platform/log/Log.h"

namespace kavlo::control {

const PlaceholderScreen* placeholderFor(std::string_view identifier) {
    for (const auto& p : kPlaceholderScreens) {
        if (identifier == p.identifier) return &p;
    }
    return nullptr;
}

ScreenStack::ScreenStack() : entries_{screen::kHome} {}

void ScreenStack::push(const std::string& identifier) {
    if (identifier == screen::kHome) entries_.assign(1, screen::kHome);
    else entries_.push_back(identifier);
}

std::string ScreenStack::pop() {
    if (entries_.back() != screen::kHome) entries_.pop_back();
    log::info("View Controller Popped - >", entries_.back());
    return entries_.back();
}

void AppState::disableParentMode() {
    if (!parentModeMapping) return;
    const auto& record = *parentModeMapping;
    if (record.key && record.profile) {
        if (!mapping) mapping.emplace();
        (*mapping)[*record.key] = record.profile;
    }
    parentModeMapping.reset();
}

ScreenRequest ScreenRequest::expiredSignIn() {
    ScreenRequest r(screen::kSignIn);
    r.sessionExpired = true;
    return r;
}

ScreenRequest ScreenRequest::migration(std::string email, std::string password) {
    ScreenRequest r(screen::kMigrationTransition);
    r.userEmail = std::move(email);
    r.userPassword = std::move(password);
    return r;
}

ScreenRequest ScreenRequest::emailSent(std::string address) {
    ScreenRequest r(screen::kEmailSent);
    r.userEnteredEmail = std::move(address);
    return r;
}

void AppState::forgetSession() {
    mapping.reset();
    kavloProfiles.reset();
}

}  // namespace kavlo::control
