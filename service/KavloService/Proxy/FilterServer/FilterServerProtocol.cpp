#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"

#include <array>
#include <utility>
#include <vector>

#include "common/KavloDigest.h"
#include "common/TextForm.h"
#include "common/URL.h"
#include "platform/base/AsciiText.h"
#include "platform/deployment/BuildInfo.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "service/KavloService/Base/AccountView.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/Settings.h"

namespace kavlo {

namespace {

using ascii::lowercased;

std::string_view trimSpacesAndTabs(std::string_view text) { return ascii::trim(text, ascii::kSpacesAndTabs); }

// Fields only the service may send to the filter server. A client that sent them itself (a page
// script can add any field to its requests) would speak for the service: claim another
// application, a click, or a sign-in in progress.
bool isServiceField(std::string_view name) {
    return ascii::startsWithIgnoringCase(name, "Kavlo-") ||
           ascii::iequals(name, FilterServerProtocol::kAuthProcessingField) ||
           ascii::iequals(name, FilterServerProtocol::kUserClickedField);
}

// The client's hop-by-hop fields (RFC 9110 section 7.6.1): Connection, the fields it names, and
// the ones that never outlive a hop. They go no further than the service, so the filter
// connection lives by its own terms and can serve the next client connection. The framing of a
// body that is forwarded as received, and Host, are never among them.
class HopFields {
public:
    explicit HopFields(const HTTPMessage& request) {
        const auto connection = request.headerField("Connection");
        std::string_view rest = connection ? std::string_view(*connection) : std::string_view();
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view option = trimSpacesAndTabs(rest.substr(0, comma));
            if (!option.empty()) named_.push_back(lowercased(option));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    bool contains(std::string_view name) const {
        for (const char* kept : {"Host", "Content-Length", "Transfer-Encoding"}) {
            if (ascii::iequals(name, kept)) return false;
        }
        for (const char* hop : {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Upgrade"}) {
            if (ascii::iequals(name, hop)) return true;
        }
        for (const std::string& option : named_) {
            if (ascii::iequals(name, option)) return true;
        }
        return false;
    }

private:
    std::vector<std::string> named_;
};

bool isRedirect(const HTTPMessage& reply) { return reply.statusCode() == 301 || reply.statusCode() == 302; }

bool locationIs(const HTTPMessage& reply, std::string_view address) {
    auto location = reply.headerField("Location");
    return location && lowercased(trimSpacesAndTabs(*location)) == address;
}

}  // namespace

std::optional<FilterServerConfig> FilterServerConfig::fromDeployment(const Deployment& deployment, OptError* error) {
    auto fail = [&](std::int64_t code, std::string message) -> std::optional<FilterServerConfig> {
        log::error("FilterServerProtocol: ", message);
        if (error) *error = Error::make(kDeploymentErrorDomain, code, std::move(message));
        return std::nullopt;
    };
    auto constant = deployment.secret(Deployment::kFilterProofConstant);
    if (!constant) {
        return fail(Deployment::kMissingSetting, std::string("missing setting ") + Deployment::kFilterProofConstant);
    }
    if (constant->size() != kProofConstantLength) {
        return fail(Deployment::kInvalidSetting, std::string(Deployment::kFilterProofConstant) + " must be " +
                                                     std::to_string(kProofConstantLength) + " characters");
    }
    FilterServerConfig config;
    config.proofConstant = std::move(*constant);
    config.commandPseudoHost = deployment.commandPseudoHost();
    return config;
}

FilterServerProtocol::FilterServerProtocol(FilterServerConfig config, std::shared_ptr<Settings> settings,
                                           std::shared_ptr<const AccountView> account, ClockPtr clock)
    : config_(std::move(config)),
      settings_(std::move(settings)),
      account_(std::move(account)),
      clock_(clock ? std::move(clock) : Clock::system()) {}

std::optional<HTTPMessage> FilterServerProtocol::proxifyRequest(const HTTPMessage& request,
                                                                AbsoluteTime lastResponseTime) const {
    // Read first, so a sign-in that ends while the request is built is still announced.
    const bool authenticationInProgress = account_->accountStatus().authenticationInProgress;

    const std::optional<ProfileFacts> profile = account_->profileFactsForUID(request.uid());
    if (!profile) return std::nullopt;
    const auto& token = profile->token;
    if (!token || token->empty()) {
        log::warn("FilterServerProtocol: the child profile of uid ", request.uid(), " has no filter token");
        return std::nullopt;
    }
    if (!request.url()) {
        log::warn("FilterServerProtocol: a request without an absolute address cannot be filtered");
        return std::nullopt;
    }
    const std::string filterAddress = settings_->filterURL() + "/0" + *token;
    const auto filterURL = URL::parse(filterAddress);
    if (!filterURL) {
        log::warn("FilterServerProtocol: the filter address with the profile's token is not a URL");
        return std::nullopt;
    }
    HTTPMessage filterRequest = HTTPMessage::initRequestWithMethod(request.method(), *filterURL, request.version());
    if (!filterRequest.isValid()) {
        log::warn("FilterServerProtocol: cannot build a filter request for method \"", request.method(),
                  "\" and version \"", request.version(), "\"");
        return std::nullopt;
    }
    filterRequest.setPid(request.pid());
    filterRequest.setUid(request.uid());
    filterRequest.setProcessName(request.processName());

    const HopFields hop(request);
    for (const auto& field : request.allHeaderFields()) {
        if (isServiceField(field.name)) {
            log::debug("FilterServerProtocol: dropped the client's own ", field.name, " field");
            continue;
        }
        if (hop.contains(field.name)) continue;
        filterRequest.setHeaderField(field.name, field.value);
    }

    if (isWebSocketRequest(request)) {
        // Under the service's names they are the client's request, not this hop's.
        filterRequest.setHeaderField(kConnectionField, request.headerField("Connection").value_or(""));
        filterRequest.setHeaderField(kUpgradeField, request.headerField("Upgrade").value_or(""));
    }

    if (authenticationInProgress) filterRequest.setHeaderField(kAuthProcessingField, "1");

    // The filter server sees the name as it is decided on, and its one spelling.
    const URL requested = request.url()->standardized().withCanonicalHost();
    filterRequest.setHeaderField("Host", requested.authority());
    std::string requestedAddress = requested.absoluteString();
    static constexpr std::string_view kPlain = "http://";
    if (request.sslRequest() && requestedAddress.compare(0, kPlain.size(), kPlain) == 0) {
        requestedAddress = "https://" + requestedAddress.substr(kPlain.size());
    }
    filterRequest.setHeaderField(kUrlField, requestedAddress);

    filterRequest.setHeaderField(kVersionField, versionFieldValue());
    filterRequest.setHeaderField(kOSVersionField, osVersionFieldValue());
    filterRequest.setHeaderField(kAuthenticationHashField, authenticationHashForURLString(requestedAddress));

    if (const auto& processName = request.processName()) {
        if (!filterRequest.setHeaderField(kClientProcessField, *processName)) {
            log::warn("FilterServerProtocol: the client's process name cannot go into a header field");
        }
    }

    if (clock_->absoluteNow() > lastResponseTime + kUserClickInterval) {
        filterRequest.setHeaderField(kUserClickedField, "1");
    }
    return filterRequest;
}

std::string FilterServerProtocol::authenticationHashForURLString(std::string_view urlString) const {
    std::optional<std::string> deviceIdentifier;
    if (const auto device = account_->accountDevice()) deviceIdentifier = device->uuid();
    return authenticationHash(config_.proofConstant, urlString, clock_->absoluteNow(), deviceIdentifier);
}

std::string FilterServerProtocol::authenticationHash(std::string_view proofConstant, std::string_view urlString,
                                                     AbsoluteTime time,
                                                     const std::optional<std::string>& deviceIdentifier) {
    const std::string timeText = formatF(time);
    std::string hashed;
    hashed.reserve(proofConstant.size() + urlString.size() + timeText.size() + 64);
    hashed.append(proofConstant).append(", ").append(urlString).append(", ").append(timeText).append(", ");
    hashed.append(deviceIdentifier ? *deviceIdentifier : std::string("(null)"));

    Sha256Context context;
    sha256_init(context);
    sha256_update(context, hashed.data(), hashed.size());
    std::array<std::uint8_t, kSha256DigestLength> digest{};
    sha256_final(context, digest);
    return timeText + ", " + base64EncodedString(crypto::ByteView(digest.data(), digest.size()));
}

std::string FilterServerProtocol::commandURLString(std::string_view path) const {
    return "http://" + config_.commandPseudoHost + std::string(path);
}

void FilterServerProtocol::setSideListFields(HTTPMessage& request, std::string_view path) const {
    const std::string address = commandURLString(path);
    request.setHeaderField(kSideListUrlField, address);
    request.setHeaderField(kVersionField, versionFieldValue());
    request.setHeaderField(kOSVersionField, osVersionFieldValue());
    request.setHeaderField(kAuthenticationHashField, authenticationHashForURLString(address));
}

std::string FilterServerProtocol::versionFieldValue() { return "KavloForMac, " + BuildInfo::shortVersion(); }

std::string FilterServerProtocol::osVersionFieldValue() const {
    const auto device = account_->accountDevice();
    return "mac, " + (device ? device->osversion() : std::string("10.x"));
}

bool FilterServerProtocol::isWebSocketRequest(const HTTPMessage& request) {
    auto connection = request.headerField("Connection");
    auto upgrade = request.headerField("Upgrade");
    if (!connection || !upgrade) return false;
    return lowercased(*connection).find("upgrade") != std::string::npos && lowercased(*upgrade) == "websocket";
}

bool FilterServerProtocol::isWebSocketFilterResponse(const HTTPMessage& reply) {
    if (reply.statusCode() != 204) return false;
    auto status = reply.headerField(kWebsocketStatusField);
    return status && status->find("101") != std::string::npos;
}

bool FilterServerProtocol::isDirectAccessResponse(const HTTPMessage& reply, std::string_view requestAddress) {
    if (!isRedirect(reply) || !locationIs(reply, kAccessRedirectLocation)) return false;
    log::verbose("ACCESS REDIRECT IN RESPONSE (", requestAddress, ")");
    return true;
}

bool FilterServerProtocol::isInvalidSessionResponse(const HTTPMessage& reply) {
    if (isRedirect(reply)) {
        if (!locationIs(reply, kInvalidSessionLocation)) return false;
        log::verbose("-- INVALID SESSION IN RESPONSE");
        return true;
    }
    auto field = reply.headerField(kInvalidSessionField);
    if (!field || *field != "1") return false;
    log::verbose("INVALID SESSION IN RESPONSE");
    return true;
}

bool FilterServerProtocol::altSvcOffersAlternative(std::string_view value) {
    // Alternatives are comma-separated; a comma inside a quoted authority does not split.
    auto offers = [](std::string_view alternative) {
        alternative = trimSpacesAndTabs(alternative);
        return alternative.starts_with("h2") || alternative.starts_with("h3") || alternative.starts_with("quic");
    };
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] == '"') quoted = !quoted;
        if (i == value.size() || (value[i] == ',' && !quoted)) {
            if (offers(value.substr(start, i - start))) return true;
            start = i + 1;
        }
    }
    return false;
}

void FilterServerProtocol::rewriteResponseHeader(HTTPMessage& reply) {
    if (reply.headerField("Alternate-Protocol")) reply.setHeaderField("Alternate-Protocol", "80:http");
    if (auto altSvc = reply.headerField("Alt-Svc"); altSvc && altSvcOffersAlternative(*altSvc)) {
        reply.setHeaderField("Alt-Svc", "clear");
    }
    if (auto cookies = encodeCookiesInString(reply.headerField("Set-Cookie"))) {
        reply.setHeaderField("Set-Cookie", *cookies);
    }
}

}  // namespace kavlo
