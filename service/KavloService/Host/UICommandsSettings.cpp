// Control commands of settings, update and sync. Each is thin: it reads a few parameters, calls a
// component and answers {} (the dispatcher adds "status"). A command whose component is absent
// answers 204 "Command not available". Parent mode is in UICommandsParentMode.cpp.

#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Host/HTTPUIResponse.h"
#include "service/KavloService/Host/KavloUpdate.h"
#include "service/KavloService/Host/UICommandParams.h"

namespace kavlo {

using uiparams::param;

namespace {

// A switch given as a dictionary, a list, data or a date holds no truth value: the command is
// refused (203) and the switch left as it is, rather than read as "off".
bool isSwitchOfWrongKind(const Value* value) {
    return value && !(value->isBool() || value->isInteger() || value->isReal() || value->isString());
}

bool refusedSwitch(const HTTPUIResponse& response, const Dictionary* params, const char* key,
                   HTTPUIResponse::Completion& completion) {
    if (!isSwitchOfWrongKind(param(params, key))) return false;
    log::warn("UIResponse: a request from user ", response.currentRequest().uid(), " is refused: its \"", key,
              "\" is neither a boolean, a number nor a text");
    completion(std::nullopt, KavloErrors::errorWithCode(kavloerror::kMissingParameter, "TODO"));
    return true;
}

}  // namespace

void HTTPUIResponse::keepaliveCommandWithParams(const Dictionary* params, Completion completion) {
    (void)params;
    completion(Dictionary{}, std::nullopt);
}

void HTTPUIResponse::syncCommandWithParams(const Dictionary* params, Completion completion) {
    (void)params;
    auto user = context_->user();
    if (!user) {
        notAvailable(completion);
        return;
    }
    // The account answers on its own queue, whether it refuses or signs in again.
    user->reloginWithCompletionHandler(
        [completion = std::move(completion)](const OptError& error) {
            if (error) {
                completion(std::nullopt, error);
            } else {
                completion(Dictionary{}, std::nullopt);
            }
        },
        /*force=*/false);
}

void HTTPUIResponse::updateCheckCommandWithParams(const Dictionary* params, Completion completion) {
    const Value* download = param(params, "download");
    auto updater = context_->softwareUpdate();
    if (!updater) {
        notAvailable(completion);
        return;
    }
    // Only the text "1" asks for the download; the updater works on its own queue.
    if (download && download->asString() && *download->asString() == "1") {
        updater->downloadUpdateNow();
    } else {
        updater->checkForUpdateNow();
    }
    completion(Dictionary{}, std::nullopt);
}

void HTTPUIResponse::setNotifierIconCommandWithParams(const Dictionary* params, Completion completion) {
    auto settings = context_->settings();
    if (!settings) {
        notAvailable(completion);
        return;
    }
    if (refusedSwitch(*this, params, "show", completion)) return;
    settings->showNotifier(switchValue(param(params, "show")));
    completion(Dictionary{}, std::nullopt);
}

void HTTPUIResponse::setAutoCheckCommandWithParams(const Dictionary* params, Completion completion) {
    auto updater = context_->softwareUpdate();
    if (!updater) {
        notAvailable(completion);
        return;
    }
    if (refusedSwitch(*this, params, "enabled", completion)) return;
    updater->allowAutoCheck(switchValue(param(params, "enabled")));
    completion(Dictionary{}, std::nullopt);
}

void HTTPUIResponse::setAutoDownloadCommandWithParams(const Dictionary* params, Completion completion) {
    auto updater = context_->softwareUpdate();
    if (!updater) {
        notAvailable(completion);
        return;
    }
    if (refusedSwitch(*this, params, "enabled", completion)) return;
    updater->allowAutoDownload(switchValue(param(params, "enabled")));
    completion(Dictionary{}, std::nullopt);
}

void HTTPUIResponse::sendDiagnosticsCommandWithParams(const Dictionary* params, Completion completion) {
    auto settings = context_->settings();
    if (!settings) {
        notAvailable(completion);
        return;
    }
    if (refusedSwitch(*this, params, "send", completion)) return;
    settings->allowAutomaticDiagnostics(switchValue(param(params, "send")));
    completion(Dictionary{}, std::nullopt);
}

void HTTPUIResponse::useStagingCommandWithParams(const Dictionary* params, Completion completion) {
    auto settings = context_->settings();
    if (!settings) {
        notAvailable(completion);
        return;
    }
    if (refusedSwitch(*this, params, "enabled", completion)) return;
    const bool staging = switchValue(param(params, "enabled"));
    auto user = context_->user();
    if (!user) {
        settings->setStagingMode(staging);
        completion(Dictionary{}, std::nullopt);
        return;
    }
    // Signing out reloads the redirector's lists through the service: off the connection's
    // strand, in order with the account's own work. The reply waits until the signed-out record
    // is on disk.
    user->taskQueue()->post([settings, user, staging, completion = std::move(completion)] {
        settings->setStagingMode(staging);
        user->resetCredentials([completion](const OptError& error) {
            if (error) return completion(std::nullopt, error);
            completion(Dictionary{}, std::nullopt);
        });
    });
}

}  // namespace kavlo
