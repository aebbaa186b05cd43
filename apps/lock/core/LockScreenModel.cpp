#include "apps/lock/core/LockScreenModel.h"

#include <utility>

namespace kavlo::lock {

LockScreenModel::LockScreenModel(ScreenTimeArguments arguments, bool switchUserAvailable)
    : arguments_(std::move(arguments)),
      mode_(lockModeOf(arguments_)),
      look_(lookOfKind(mode_.kind)),
      imageName_(mode_.kind),
      endLine_(endLineText(mode_.endMinute)),
      switchTitle_(switchUserAvailable ? kSwitchUserTitle : kLogOutTitle) {}

bool LockScreenModel::apply(const NewEndRequest& request) {
    const std::string before = look_.kind + "\n" + endLine_;
    endLine_ = endLineText(request.endMinute);
    if (request.kind) {
        look_ = lookOfKind(*request.kind);
        imageName_ = *request.kind;
    }
    return before != look_.kind + "\n" + endLine_;
}

}  // namespace kavlo::lock
