#pragma once

// The older edition's descriptor for the shared composition root: the label
// com.kavlo.KavloSorvelService and its status-changed name, no parent mode and no usage upload,
// the lock program's positional launch, the account back end over the XML client and the
// 13-command control set.

#include <map>
#include <string>

#include "service/KavloService/Host/ControlCommandSet.h"
#include "service/KavloService/Host/Edition.h"

namespace kavlo {

class HTTPUIResponseContext;
class KavloUser;

class SorvelEdition {
public:
    static constexpr const char* kDaemonLabel = "com.kavlo.KavloSorvelService";
    static constexpr const char* kStatusChangedName = "com.kavlo.KavloSorvelService.statusChanged";
    // The level a profile shows when the map does not name its level.
    static constexpr const char* kCustomLevel = "Custom";

    static Edition edition();
    // The 13 commands: initialize, login, map, status, keepalive, syncnow, updatecheck,
    // notifierstate, autoupdatecheck, autoupdatedownload, senddiagnostics, usestaging, uninstall.
    static ControlCommandSetPtr commandSet();

    // Filter-level identifier -> name used while the account holds none.
    static const std::map<std::string, std::string>& defaultFilterLevels();
    // The "login" reply: the token, every profile ("name", "identifier", "age",
    // "filteringlevel", "thumbnailurl", "thumbnail", ended by the first absent value) and the
    // mapping ("uuid", "profileid").
    // The level's name comes from the account's filter-level map.
    static Dictionary loginReply(const KavloUser& user, const std::string& token);
    // The "status" reply: the shared one without the newer entries, with "migrationStatus"
    // while the account has one.
    static Dictionary statusReply(const HTTPUIResponseContext& context, const Dictionary* params,
                                  std::int64_t driverLastError);
};

}  // namespace kavlo
