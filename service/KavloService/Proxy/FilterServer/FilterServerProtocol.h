#pragma once

// The wire contract with the filter server, shared by every component that talks to it: the
// filter request built from a client's request, the request authentication hash that every
// request carries (forwarded requests and the side-list fetches alike), the tests that read the
// server's signalling replies, and the rewriting of every reply header relayed to a browser.
//
// Member functions read the account, its device record and the settings through their own
// lock-guarded accessors, so they may run on any connection's queue.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/HTTPMessage.h"
#include "platform/base/Error.h"
#include "platform/base/Value.h"
#include "platform/dispatch/Clock.h"

namespace kavlo {

class Deployment;
class AccountView;
class Settings;

struct FilterServerConfig {
    // The constant the filter server mixes into the authentication hash (KAVLO_FILTER_PROOF_CONSTANT,
    // a secret of exactly 16 characters). Never logged.
    std::string proofConstant;
    // The host of the side-list addresses (KAVLO_COMMAND_PSEUDO_HOST); never resolved.
    std::string commandPseudoHost;

    static constexpr std::size_t kProofConstantLength = 16;

    // None, with `error` set when given, when the constant is missing or not 16 characters:
    // every request would fail the server's check, so the service must not start with it.
    static std::optional<FilterServerConfig> fromDeployment(const Deployment& deployment, OptError* error = nullptr);
};

class FilterServerProtocol {
public:
    // Request fields toward the filter server.
    static constexpr const char* kUrlField = "Kavlo-Url";
    static constexpr const char* kSideListUrlField = "Kavlo-URL";
    static constexpr const char* kVersionField = "Kavlo-Version";
    static constexpr const char* kOSVersionField = "Kavlo-OSVersion";
    static constexpr const char* kAuthenticationHashField = "Kavlo-Authentication-Hash";
    static constexpr const char* kClientProcessField = "Kavlo-Client-Process";
    static constexpr const char* kAuthProcessingField = "Auth-Processing";
    static constexpr const char* kUserClickedField = "User-Clicked";
    static constexpr const char* kConnectionField = "Kavlo-Connection";
    static constexpr const char* kUpgradeField = "Kavlo-Upgrade";
    static constexpr const char* kMyIPField = "Kavlo-myip";
    static constexpr const char* kSniWhitelistField = "Kavlo-Sniwhitelist";
    // Reply fields and addresses from the filter server.
    static constexpr const char* kAccessRedirectField = "Kavlo-Access-Redirect";
    static constexpr const char* kInvalidSessionField = "Kavlo-Invalid-Session";
    static constexpr const char* kWebsocketStatusField = "Kavlo-Websocket-Status";
    static constexpr const char* kAccessRedirectLocation = "kavlo://accessredirect";
    static constexpr const char* kInvalidSessionLocation = "kavlo://invalidsession";
    // Marks the start of each further cookie while several share one Set-Cookie field.
    static constexpr const char* kSetCookiePrefix = "Kavlo-Set-Cookie-";
    // Side-list paths.
    static constexpr const char* kPublicIPPath = "/getpublicip";
    static constexpr const char* kAppControlListPath = "/getappcontrollist";
    static constexpr const char* kSniWhitelistPath = "/getsniwhitelist";
    // More than this many seconds since reply data last arrived: the request is a user's click.
    static constexpr double kUserClickInterval = 7;

    // `clock` defaults to the system's.
    FilterServerProtocol(FilterServerConfig config, std::shared_ptr<Settings> settings,
                         std::shared_ptr<const AccountView> account, ClockPtr clock = nullptr);

    // The filter request for a client's request: the client's method and version to the filter
    // address followed by "/0" and the child profile's filter token, the client's fields but for
    // its hop-by-hop ones (Connection and the fields it names), and the
    // service's fields. `lastResponseTime` is when upstream reply data last reached the
    // responder (0 for a new one). None when the request's user has no child profile, the
    // profile has no token, or the request has no absolute URL.
    std::optional<HTTPMessage> proxifyRequest(const HTTPMessage& request, AbsoluteTime lastResponseTime) const;

    // "TIME, BASE64" for the address at the current time.
    std::string authenticationHashForURLString(std::string_view urlString) const;
    // The same at a given time (seconds since 2001) for a given device identifier (none is
    // hashed as "(null)", the text the server has always received for it).
    static std::string authenticationHash(std::string_view proofConstant, std::string_view urlString, AbsoluteTime time,
                                          const std::optional<std::string>& deviceIdentifier);

    // "http://" + the command pseudo-host + path: what a side-list request names in "Kavlo-URL".
    std::string commandURLString(std::string_view path) const;
    // Sets "Kavlo-URL" for the side-list path, "Kavlo-Version", "Kavlo-OSVersion" and the hash
    // over that address. The fetcher adds Host, Accept and its own marker field.
    void setSideListFields(HTTPMessage& request, std::string_view path) const;

    // "KavloForMac, " + this build's short version.
    static std::string versionFieldValue();
    // "mac, " + the device record's OS version.
    std::string osVersionFieldValue() const;

    // A WebSocket upgrade: Connection lists "upgrade" and Upgrade is "websocket" (any case).
    static bool isWebSocketRequest(const HTTPMessage& request);
    // The server's WebSocket permission: 204 with "Kavlo-Websocket-Status" containing "101".
    static bool isWebSocketFilterResponse(const HTTPMessage& reply);
    // An access redirect: 301 or 302 to "kavlo://accessredirect". `requestAddress` names the
    // client's request in the log.
    static bool isDirectAccessResponse(const HTTPMessage& reply, std::string_view requestAddress = {});
    // 301 or 302 to "kavlo://invalidsession"; with any other status "Kavlo-Invalid-Session: 1".
    static bool isInvalidSessionResponse(const HTTPMessage& reply);

    // Applied to every reply header relayed or examined once it is complete: Alternate-Protocol
    // becomes "80:http"; an Alt-Svc that offers an HTTP/2, HTTP/3 or QUIC alternative becomes
    // "clear" (the browser would take that route around the redirected ports); Set-Cookie is
    // encoded.
    static void rewriteResponseHeader(HTTPMessage& reply);
    // Alt-Svc values that are turned into "clear".
    static bool altSvcOffersAlternative(std::string_view value);

    // Several cookies joined into one value by ", " are kept apart: each comma that starts a
    // further cookie (a name and "=" before the next comma or semicolon) becomes
    // ";Kavlo-Set-Cookie-"; a comma inside an attribute (an Expires date) stays.
    static std::optional<std::string> encodeCookiesInString(const std::optional<std::string>& value);
    // On the serialised reply header: each marker in the Set-Cookie line becomes CR LF
    // "Set-Cookie:", so every cookie reaches the browser on a line of its own. Other lines are
    // left byte for byte.
    static Data decodeCookieKeysFromMessageData(const Data& messageData);

    const FilterServerConfig& config() const { return config_; }

private:
    const FilterServerConfig config_;
    const std::shared_ptr<Settings> settings_;
    const std::shared_ptr<const AccountView> account_;
    const ClockPtr clock_;
};

}  // namespace kavlo
