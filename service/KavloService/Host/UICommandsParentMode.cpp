// Control command "enableparentmode" (needs the login token): "parameter" "stop" ends parent mode
// for the account at the console; otherwise parent mode starts for "uid", until "endDate"
// (no parameter), until the computer sleeps ("sleep") or until it shuts down ("shutdown"). The
// mapping changes run on the account's task queue and the reply comes from there.

#include <optional>
#include <string>

#include "common/TextForm.h"
#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Accounts/ParentMode.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Host/HTTPUIResponse.h"
#include "service/KavloService/Host/HTTPUIResponseContext.h"
#include "service/KavloService/Host/UICommandParams.h"

namespace kavlo {

void HTTPUIResponse::setParentModeWithParams(const Dictionary* params, Completion completion) {
    using uiparams::param;
    using uiparams::text;
    auto parentMode = context_->parentMode();
    auto user = context_->user();
    if (!parentMode || !user) return notAvailable(completion);

    const auto parameter = text(params, "parameter");
    if (parameter == "stop") {
        user->taskQueue()->post([parentMode, completion = std::move(completion)] {
            parentMode->stopParentMode();
            completion(Dictionary{}, std::nullopt);
        });
        return;
    }
    log::verbose("ENABLE PARENT MODE");
    log::verbose("uidInt -> ", describe(param(params, "uid")), " profileid -> ", describe(param(params, "profileid")),
                 " uuid -> ", describe(param(params, "uuid")));
    std::optional<AbsoluteTime> endDate;
    if (const Value* end = param(params, "endDate")) {
        if (auto date = end->asDate()) endDate = date->absolute;
    }
    const auto uid = text(params, "uid");
    const bool untilEvent = parameter == "sleep" || parameter == "shutdown";
    // A uid that is no user id changes nothing and is answered {}; a timed parent mode without
    // its end is a missing parameter (it would never end).
    const bool usableUid = uid && KavloUser::uidFromText(*uid).value_or(-1) >= 0;
    if (usableUid && !untilEvent && !endDate) {
        completion(std::nullopt, KavloErrors::errorWithCode(kavloerror::kMissingParameter, "TODO"));
        return;
    }
    user->taskQueue()->post([parentMode, endDate, parameter, uid, duration = text(params, "durationString"),
                             profileid = text(params, "profileid"), uuid = text(params, "uuid"),
                             completion = std::move(completion)] {
        parentMode->startParentModeTill(endDate, parameter, duration, profileid, uid, uuid);
        completion(Dictionary{}, std::nullopt);
    });
}

}  // namespace kavlo
