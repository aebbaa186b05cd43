#include "service/KavloService/Proxy/Filtering/FilterDecision.h"

#include "common/URL.h"
#include "service/KavloService/Base/AccountView.h"
#include "service/KavloService/Proxy/Filtering/ErrorPages.h"

namespace kavlo {

namespace {

using Route = FilterDecision::Route;
using Reason = FilterDecision::Reason;

FilterDecision page(Reason reason, std::int32_t code) { return FilterDecision{Route::kErrorPage, reason, code}; }
FilterDecision direct(Reason reason) { return FilterDecision{Route::kDirect, reason, -1}; }

}  // namespace

FilterDecision decideFilterRoute(const FilterRequestFacts& request, const AccountView* account,
                                 const FilterCaches& caches, const FilterConnectivity& connectivity, AbsoluteTime now) {
    if (request.tunneled) return FilterDecision{Route::kTunnel, Reason::kNone, -1};
    if (!account) return page(Reason::kNoAccount, ErrorPages::kFilterRequestFailed);

    const AccountStatus status = account->accountStatus();
    if (status.syncErrorCode) {
        if (*status.syncErrorCode == kCredentialsRejectedCode) {
            return page(Reason::kCredentialsRejected, ErrorPages::kAuthenticationFailure);
        }
        if (now - status.failingSince >= kSyncFailureLimit) {
            return page(Reason::kSyncFailingTooLong, ErrorPages::kAuthenticationFailure);
        }
    }
    if (status.deviceStatus == kDeviceInactive) return page(Reason::kDeviceInactive, ErrorPages::kDeviceDisabled);
    if (!account->profileFactsForUID(request.uid)) return page(Reason::kNoChildProfile, ErrorPages::kNoChildProfile);

    // "010.1.2.3" is 8.1.2.3 to the resolver: no rule is decided on one reading while the
    // connection goes by another. Browsers send the plain spelling.
    if (request.host && isAmbiguousIPv4Literal(*request.host)) {
        return page(Reason::kAmbiguousIPv4Literal, ErrorPages::kFilterRequestFailed);
    }
    // A process that could not be named is filtered under its user's profile: it has no
    // application to exempt.
    if (request.processName && caches.exemptsApp && caches.exemptsApp(*request.processName)) {
        return direct(Reason::kExemptApp);
    }
    if (account->profileExemptsNetwork(request.uid, connectivity.publicIP)) return direct(Reason::kExemptNetwork);
    if (connectivity.inCaptivePortal) return direct(Reason::kCaptivePortal);
    if (isIntranetAddress(request.host)) return direct(Reason::kIntranetAddress);
    if (caches.hasDirectAccessRule && caches.hasDirectAccessRule()) return direct(Reason::kDirectAccessRule);
    return FilterDecision{};
}

bool isIntranetAddress(const std::optional<std::string>& host) {
    // A name that merely begins like an address is not one.
    const std::optional<std::uint32_t> address = host ? parseDottedQuad(*host) : std::nullopt;
    if (!address) return false;
    const std::uint32_t value = *address;
    return (value & 0xFF000000u) == 0x0A000000u ||  // 10.0.0.0/8
           (value & 0xFFF00000u) == 0xAC100000u ||  // 172.16.0.0/12
           (value & 0xFFFF0000u) == 0xC0A80000u;    // 192.168.0.0/16
}

const char* filterReasonName(FilterDecision::Reason reason) {
    switch (reason) {
        case Reason::kNone: return "none";
        case Reason::kNoAccount: return "no account";
        case Reason::kCredentialsRejected: return "credentials rejected";
        case Reason::kSyncFailingTooLong: return "sync failing too long";
        case Reason::kDeviceInactive: return "device inactive";
        case Reason::kNoChildProfile: return "no child profile";
        case Reason::kAmbiguousIPv4Literal: return "IPv4 literal not in its plain spelling";
        case Reason::kExemptApp: return "exempt app identifier";
        case Reason::kExemptNetwork: return "exempt public IP";
        case Reason::kCaptivePortal: return "in captive portal";
        case Reason::kIntranetAddress: return "intranet address";
        case Reason::kDirectAccessRule: return "direct access cache hit";
    }
    return "unknown";
}

}  // namespace kavlo
