#include "service/KavloService/Host/ServiceWiring.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "common/URL.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "platform/net/ListenSockets.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Host/HTTPUIResponse.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/KavloService/Proxy/Connections/PeerConnectionLimit.h"
#include "service/KavloService/Proxy/Filtering/HTTPFilterResponse.h"

namespace kavlo {

ServiceWiring::Listeners ServiceWiring::listenerConfigurations(const FilteringParts& filtering,
                                                               HTTPUIResponseContextPtr controlContext,
                                                               const Deployment& deployment, ClockPtr clock) {
    Listeners listeners;
    const DescriptorShares shares =
        descriptorShares(deployment, static_cast<std::int64_t>(ListenSockets::descriptorLimit()));
    log::info("KavloService: ", shares.limit, " descriptors: the filtering listeners accept below descriptor ",
              shares.ceiling, ", ", shares.controlReserve, " are left to the control port; each user may hold ",
              shares.perUid, " connections on each filtering listener and ", shares.controlPerUid,
              " on the control port");
    const std::size_t perUid = shares.perUid;
    const std::size_t controlPerUid = shares.controlPerUid;
    const int ceiling = shares.ceiling;
    auto filteringConfiguration = [&](bool tls) {
        auto c = std::make_shared<HTTPConfiguration>();
        c->applyDeployment(deployment);
        c->setConnectionLimit(std::make_shared<PeerConnectionLimit>(perUid));
        c->setDescriptorCeiling(ceiling);
        c->setClock(clock);
        c->setProcessInfoHeader(true);
        c->setSslConnection(tls);
        if (tls) c->setSslManager(filtering.sslManager);
        c->setResponseClass(HTTPResponseClass::of<HTTPFilterResponse>("HTTPFilterResponse"));
        c->setResponseContext(filtering.filterContext);
        c->setAppControlList(filtering.appControlList);
        c->setBgAppFilterCache(filtering.bgAppFilterCache);
        return c;
    };
    if (filtering.filterContext) {
        listeners.plain = filteringConfiguration(false);
        listeners.tls = filteringConfiguration(true);
    }
    auto control = std::make_shared<HTTPConfiguration>();
    control->applyDeployment(deployment);
    control->setConnectionLimit(std::make_shared<PeerConnectionLimit>(controlPerUid));
    control->setClock(std::move(clock));
    // The commands that act for one local user check the caller's user id.
    control->setProcessInfoHeader(true);
    control->setKextPeerHeader(false);
    control->setSslConnection(false);
    control->setResponseClass(HTTPResponseClass::of<HTTPUIResponse>("HTTPUIResponse"));
    control->setResponseContext(std::move(controlContext));
    listeners.control = control;
    return listeners;
}

ServiceWiring::DescriptorShares ServiceWiring::descriptorShares(const Deployment& deployment, std::int64_t limit) {
    DescriptorShares shares;
    shares.limit = std::max<std::int64_t>(limit, 0);
    // A setting that does not read as a number counts as unset (the deployment logged it); a
    // negative one as 0.
    auto setting = [&](const char* name, std::int64_t fallback) {
        return std::max<std::int64_t>(0, deployment.getInteger(name, fallback).value_or(fallback));
    };
    // `wanted` 0 is no cap for the per-user caps, and no reserve for the reserve.
    auto lowered = [&](const char* name, std::int64_t wanted, std::int64_t fair, bool zeroIsUnlimited) {
        if (wanted <= fair && (wanted != 0 || !zeroIsUnlimited)) return wanted;
        if (deployment.value(name)) {
            log::warn("KavloService: ", name, "=", wanted, " is lowered to ", fair, ", a fair share of ", shares.limit,
                      " descriptors");
        }
        return fair;
    };
    shares.controlReserve =
        lowered("KAVLO_CONTROL_FD_RESERVE", setting("KAVLO_CONTROL_FD_RESERVE", 256), shares.limit / 4, false);
    shares.ceiling = static_cast<int>(std::max<std::int64_t>(16, (shares.limit - shares.controlReserve) / 2));
    const std::int64_t fairPerUid = std::max<std::int64_t>(1, shares.ceiling / 16);
    const std::int64_t fairControl = std::max<std::int64_t>(16, shares.controlReserve / 4);
    shares.perUid = static_cast<std::size_t>(
        lowered("KAVLO_MAX_CONNECTIONS_PER_UID", setting("KAVLO_MAX_CONNECTIONS_PER_UID", 1024), fairPerUid, true));
    shares.controlPerUid =
        static_cast<std::size_t>(lowered("KAVLO_MAX_CONTROL_CONNECTIONS_PER_UID",
                                         setting("KAVLO_MAX_CONTROL_CONNECTIONS_PER_UID", 64), fairControl, true));
    return shares;
}

void ServiceWiring::registerListeners(HTTPServer& server, const Listeners& listeners) {
    const std::pair<std::int64_t, HTTPConfigurationPtr> ordered[] = {
        {kPlainPort, listeners.plain}, {kTLSPort, listeners.tls}, {kControlPort, listeners.control}};
    for (const auto& [port, configuration] : ordered) {
        if (!configuration) {
            log::warn("KavloService: no listener on port ", port, ": its responder context is missing");
            continue;
        }
        if (auto error = server.listenOnPort(port, std::string(HTTPServer::kLoopbackInterface), configuration)) {
            log::error("KavloService: listener on port ", port, " refused: ", error->localizedDescription());
        }
    }
}

InterceptDataList ServiceWiring::interceptList(const KavloUser& user, const std::optional<std::string>& publicIP,
                                               const std::vector<int>& extraPorts) {
    InterceptDataList list;
    const auto mapping = user.allKavloProfileUIDMapping();
    for (const auto& [uidText, profileId] : mapping) {
        (void)profileId;
        auto uid = KavloUser::uidFromText(uidText);
        if (!uid) continue;
        if (auto profile = user.kavloProfileForUID(*uid)) {
            // The current network is exempt for this child.
            if (profile->shouldExemptNetworkWithAddress(publicIP)) continue;
        }
        list.push_back({*uid, kHTTPPort, kPlainPort});
        list.push_back({*uid, kHTTPSPort, kTLSPort});
        for (int port : extraPorts) list.push_back({*uid, port, kPlainPort});
    }
    return list;
}

InterceptDataList ServiceWiring::exemptProcessList(std::int64_t pid) { return {{pid, -1, -1}}; }

std::optional<ServiceWiring::ExemptDestinations> ServiceWiring::exemptDestinations(const std::string& filterURL) {
    auto url = URL::parse(filterURL);
    if (!url || url->host().empty()) return std::nullopt;
    addrinfo* results = nullptr;
    const int rc = getaddrinfo(url->host().c_str(), nullptr, nullptr, &results);
    if (rc != 0) {
        log::warn("KavloService: filter server host ", url->host(), " does not resolve: ", gai_strerror(rc));
        return std::nullopt;
    }
    ExemptDestinations out;
    for (addrinfo* a = results; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr) {
            sockaddr_in in{};
            std::memcpy(&in, a->ai_addr, sizeof in);
            out.ipv4.push_back({static_cast<std::int64_t>(ntohl(in.sin_addr.s_addr)), -1, -1});
        } else if (a->ai_family == AF_INET6 && a->ai_addr) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, a->ai_addr, sizeof in6);
            IPv6Address address{};
            std::memcpy(address.data(), &in6.sin6_addr, address.size());
            out.ipv6.push_back(address);
        }
    }
    freeaddrinfo(results);
    return out;
}

}  // namespace kavlo
