#include "service/KavloService/Host/ServiceWiring.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "common/URL.h"
#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Host/HTTPUIResponse.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/KavloService/Proxy/Filtering/HTTPFilterResponse.h"

namespace kavlo {

ServiceWiring::Listeners ServiceWiring::listenerConfigurations(const FilteringParts& filtering,
                                                               HTTPUIResponseContextPtr controlContext,
                                                               const Deployment& deployment, ClockPtr clock) {
    Listeners listeners;
    auto filteringConfiguration = [&](bool tls) {
        auto c = std::make_shared<HTTPConfiguration>();
        c->applyDeployment(deployment);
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
