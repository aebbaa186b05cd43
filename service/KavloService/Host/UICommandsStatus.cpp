// The "status" control command: one snapshot of a local user's filtering state, the account's
// sync and sign-in state, the updater's status and the settings switches. It never fails; the
// values of a component that does not exist read as off (or empty).

#include <cstdint>
#include <string>

#include "common/TextForm.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Accounts/ValueReading.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Host/HTTPUIResponse.h"
#include "service/KavloService/Host/KavloUpdate.h"
#include "service/KavloService/Host/UICommandText.h"
#include "service/KavloService/Proxy/Connectivity/KavloConnection.h"
#include "service/KavloService/Proxy/Redirection/KavloRedirector.h"

namespace kavlo {

namespace {

Value flag(bool on) { return Value(on ? "1" : "0"); }

// The code the applications show for a sync error: the account service's own code when the
// error carries one, else the error's.
std::int64_t lastSyncErrorCode(const Error& error) {
    if (const Value* data = KavloErrors::userData(error)) {
        if (const Value* code = data->find("error_code")) return integerValue(*code);
    }
    return error.code;
}

Dictionary filterReply(const HTTPUIResponseContext& context, std::int64_t uid, const std::string& uidText,
                       std::int64_t driverLastError) {
    Dictionary f;
    f["kavlodriverstatus"] = Value(driverLastError);
    auto user = context.user();
    auto connection = context.connection();
    KavloProfilePtr profile = user ? user->kavloProfileForUID(uid) : nullptr;
    if (profile) {
        f["filtering"] = flag(true);
        if (auto name = profile->name()) f["profile"] = Value(*name);
        if (auto url = profile->thumbnailURL()) f["profileImageURL"] = Value(*url);
        if (auto url = profile->dashboardURL()) f["dashboardURL"] = Value(*url);
        auto address = connection ? connection->publicIP() : std::nullopt;
        f["networkexempted"] = flag(profile->shouldExemptNetworkWithAddress(address));
    } else {
        f["filtering"] = flag(false);
    }
    f["hotspot"] = flag(connection && connection->inCaptivePortal());
    f["parentmodeenabled"] = flag(false);

    if (user) {
        if (auto pm = user->allParentModeMapping()) {
            const Value record(*pm);
            const std::string key = textValue(record.find("key"));
            const Array* mapping = record.arrayFor("mapping");
            const Value* first = mapping && !mapping->empty() ? &mapping->front() : nullptr;
            // A text comparison: "0501" is not parent mode of 501.
            if (uidText == key) {
                f["parentmodeenabled"] = flag(true);
                const std::string duration = textValue(record.find("durationString"));
                const std::string profileId = first ? textValue(first->find("profileid")) : std::string();
                if (duration != "System Sleep") {
                    if (const Value* endDate = record.find("endDate")) f["endDate"] = *endDate;
                }
                f["durationstring"] = Value(duration);
                if (auto lifted = user->kavloProfileForIdentifier(profileId)) {
                    if (auto name = lifted->name()) f["parentmodeprofile"] = Value(*name);
                }
            }
        }
        f["loginprogress"] = Value(static_cast<std::int64_t>(user->loginProgress()));
        if (auto error = user->syncError()) f["lastsyncerrorcode"] = Value(lastSyncErrorCode(*error));
    } else {
        f["loginprogress"] = Value(std::int64_t{0});
    }
    return f;
}

Dictionary syncReply(const HTTPUIResponseContext& context) {
    Dictionary s;
    auto user = context.user();
    s["synctime"] = Value(formatF(user ? user->lastSyncTime() : 0.0));
    const OptError error = user ? user->syncError() : std::nullopt;
    if (!user || !user->isValidUser()) {
        s["syncInProgress"] = Value("-1");
        s["code"] = Value("0");
        s["message"] = Value("Successful");
    } else if (user->isAuthenticationInProgress()) {
        s["syncInProgress"] = Value("1");
        s["code"] = Value("0");
        s["message"] = Value("Successful");
    } else if (error) {
        s["code"] = Value(std::to_string(error->code));
        s["message"] = Value(error->localizedDescription());
        if (!error->domain.empty()) s["domain"] = Value(error->domain);
    } else {
        s["code"] = Value("0");
        s["message"] = Value("Successful");
    }
    s["currentloginstatus"] = Value(static_cast<std::int64_t>(user ? user->currentLoginStatus() : 0));
    s["currentdevicestatus"] = Value(static_cast<std::int64_t>(user ? user->currentDeviceStatus() : 0));
    if (auto store = context.persistentData()) s["persist"] = Value(std::to_string(store->persistStatus()));
    return s;
}

Dictionary settingsReply(const HTTPUIResponseContext& context) {
    auto settings = context.settings();
    auto updater = context.softwareUpdate();
    Dictionary t;
    t["notifierEnabled"] = flag(settings && settings->shouldShowNotifier());
    // The updater's switches read "0" while there is no updater.
    t["checkUpdatesEnabled"] = flag(updater && updater->autoCheck());
    t["downloadUpdatesEnabled"] = flag(updater && updater->autoDownload());
    t["sendDiagnosticsEnabled"] = flag(settings && settings->sendDiagnosticsAllowed());
    t["stagingServerEnabled"] = flag(settings && settings->isStagingMode());
    return t;
}

}  // namespace

Dictionary HTTPUIResponse::statusReply(const HTTPUIResponseContext& context, const Dictionary* params,
                                       std::int64_t driverLastError) {
    Dictionary r;
    std::string uidText;
    if (auto uid = uiparams::requestedUid(params, &uidText))
        r["filter"] = Value(filterReply(context, *uid, uidText, driverLastError));
    // The updater's status dictionary; empty while there is no updater.
    auto updater = context.softwareUpdate();
    r["update"] = Value(updater ? updater->updateStatus() : Dictionary{});
    r["sync"] = Value(syncReply(context));
    r["settings"] = Value(settingsReply(context));
    return r;
}

void HTTPUIResponse::statusCommandWithParams(const Dictionary* params, Completion completion) {
    std::string uidText;
    const bool wantsFilter = uiparams::requestedUid(params, &uidText).has_value();
    auto driver = context_->driver();
    // The edition's builder, else the newer one.
    ControlCommandSet::StatusReply build = commandSet_->statusReply();
    if (!build) build = &HTTPUIResponse::statusReply;
    if (!wantsFilter || !driver) {
        completion(build(*context_, params, 0), std::nullopt);
        return;
    }
    // The redirector answers on its own queue; the snapshot is taken there and the reply hops
    // back through the completion.
    driver->statusAsync([context = context_, paramsCopy = params ? *params : Dictionary{}, build = std::move(build),
                         completion = std::move(completion)](std::optional<KavloDriverStatus> status) {
        completion(build(*context, &paramsCopy, status ? status->lastError : 0), std::nullopt);
    });
}

}  // namespace kavlo
