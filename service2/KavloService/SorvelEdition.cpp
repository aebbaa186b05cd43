#include "service2/KavloService/SorvelEdition.h"

#include <utility>

#include "KavloWebServices/KavloWebServices.h"
#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Host/HTTPUIResponse.h"
#include "service/KavloService/Host/HTTPUIResponseContext.h"
#include "service2/KavloService/SorvelAccountBackend.h"
#include "service2/KavloService/SorvelAccountVariant.h"
#include "service2/KavloService/SorvelScreenTime.h"

namespace kavlo {

const std::map<std::string, std::string>& SorvelEdition::defaultFilterLevels() {
    return SorvelAccountVariant::defaultFilterLevels();
}

Dictionary SorvelEdition::loginReply(const KavloUser& user, const std::string& token) {
    Dictionary reply;
    reply["user"] = Dictionary{{"token", token}, {"expiry", "900"}};
    Array profiles;
    for (const auto& profile : user.allKavloProfiles()) {
        if (!profile) continue;
        Dictionary d;
        // The first absent value ends the profile's listing; the level is never absent.
        [&] {
            auto name = profile->name();
            if (!name) return;
            d["name"] = *name;
            auto identifier = profile->identifier();
            if (!identifier) return;
            d["identifier"] = *identifier;
            Value age = profile->age();
            if (!age.isNumber()) return;
            d["age"] = std::move(age);
            d["filteringlevel"] = SorvelAccountVariant::levelName(user, *profile);
            auto thumbnailURL = profile->thumbnailURL();
            if (!thumbnailURL) return;
            d["thumbnailurl"] = *thumbnailURL;
            // The picture itself.
            if (auto thumbnail = profile->thumbnailData()) d["thumbnail"] = std::move(*thumbnail);
        }();
        profiles.emplace_back(std::move(d));
    }
    reply["profiles"] = std::move(profiles);
    Array mapping;
    for (const auto& [uidText, identifier] : user.allKavloProfileUIDMapping()) {
        Dictionary entry;
        auto uid = KavloUser::uidFromText(uidText);
        auto uuid = uid ? user.uuidForUID(*uid) : std::nullopt;
        if (uuid) {
            entry["uuid"] = *uuid;
            entry["profileid"] = identifier;
        }
        mapping.emplace_back(std::move(entry));
    }
    reply["mapping"] = std::move(mapping);
    return reply;
}

Dictionary SorvelEdition::statusReply(const HTTPUIResponseContext& context, const Dictionary* params,
                                      std::int64_t driverLastError) {
    Dictionary reply = HTTPUIResponse::statusReply(context, params, driverLastError);
    if (auto filter = reply.find("filter"); filter != reply.end()) {
        if (Dictionary* f = filter->second.asDictionary()) {
            // Picture, dashboard and parent mode belong to the newer edition.
            for (const char* key : {"profileImageURL", "dashboardURL", "parentmodeenabled", "endDate", "durationstring",
                                    "parentmodeprofile"}) {
                f->erase(key);
            }
        }
    }
    if (auto user = context.user()) {
        if (auto status = user->migrationStatus()) reply["migrationStatus"] = *status;
    }
    return reply;
}

ControlCommandSetPtr SorvelEdition::commandSet() {
    static const ControlCommandSetPtr kSet = [] {
        struct Row {
            const char* name;
            bool needsBody, needsToken, renewsLapse;
        };
        // The older table's order and rules; the handlers are the shared ones.
        static const Row kRows[] = {
            {"initialize", false, false, false},
            {"login", true, false, false},
            {"map", true, true, true},
            {"status", true, false, true},
            {"keepalive", false, false, false},
            {"syncnow", true, false, false},
            {"updatecheck", true, false, true},
            {"notifierstate", true, true, true},
            {"autoupdatecheck", true, true, true},
            {"autoupdatedownload", true, true, true},
            {"senddiagnostics", true, true, true},
            {"usestaging", true, true, true},
            {"uninstall", true, true, true},
        };
        std::vector<ControlCommandSet::Command> commands;
        int index = 0;
        for (const Row& row : kRows) {
            commands.push_back(ControlCommandSet::Command{row.name, index++, HTTPUIResponse::sharedHandler(row.name),
                                                          row.needsBody, row.needsToken, row.renewsLapse});
        }
        return std::make_shared<const ControlCommandSet>(
            std::move(commands),
            [](const KavloUser& user, const std::string& token, bool) { return loginReply(user, token); },
            &SorvelEdition::statusReply);
    }();
    return kSet;
}

Edition SorvelEdition::edition() {
    Edition edition;
    edition.daemonLabel = kDaemonLabel;
    edition.statusChangedName = kStatusChangedName;
    edition.hasParentMode = false;
    edition.hasScreenTimeUsage = false;
    edition.lockLaunch = LockLaunchForm::positional;
    edition.commandSet = commandSet();
    edition.accountVariant = SorvelAccountVariant::shared();
    edition.screenTimeEvaluation = &SorvelScreenTime::pass;
    edition.makeAccountBackend = [](const AccountBackendInputs& inputs) {
        std::shared_ptr<kws::KavloWebServices> client;
        if (inputs.deployment && inputs.mainQueue) {
            kws::KavloWebServicesOptions options;
            options.callerExecutor = inputs.mainQueue;
            options.clock = inputs.clock;
            client = kws::KavloWebServices::kavloWebServiceWithBaseUrl(
                inputs.settings.baseURL, inputs.settings.clientKey, *inputs.deployment, std::move(options));
        }
        if (!client) log::error("KavloService: no XML web-service client; every account call fails");
        AccountBackendParts parts;
        parts.backend =
            SorvelAccountBackend::create(inputs.settings, inputs.device, std::move(client), inputs.mainQueue);
        return parts;
    };
    return edition;
}

}  // namespace kavlo
