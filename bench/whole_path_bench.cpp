// The whole filtering road under load, as ratios to the same client talking to a site directly.
//
// Runs the service's plain filtering listener with the filter responder, the filter-server
// stand-in over TLS (as deployed) scripted to answer pages of each size, and a plain site
// stand-in serving the same sizes for the direct runs. The load client is wrk (64 connections,
// 4 threads); each row runs direct and through the service in turn, three rounds, and prints
// the medians, their ratio and the load average. Rows:
//   1 KiB GET, keep-alive        1 KiB GET, a new connection per request
//   100 KiB GET, keep-alive      10 MiB GET, keep-alive
// Arguments: [seconds per run, default 3]. Needs KAVLO_TEST_PKI and KAVLO_SOURCE_DIR (run it
// through scripts or from the build folder as the tests do) and wrk on the PATH.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/tests/support/FilterPathWorld.h"

using namespace kavlo;
using namespace kavlo::test;

namespace {

struct Row {
    const char* name;
    const char* path;
    std::size_t bytes;
    bool newConnections;
};

const Row kRows[] = {
    {"1 KiB GET, keep-alive", "/b1k", 1024, false},
    {"1 KiB GET, a new connection per request", "/b1k", 1024, true},
    {"100 KiB GET", "/b100k", 100 * 1024, false},
    {"10 MiB GET", "/b10m", 10 * 1024 * 1024, false},
};

// Requests per second wrk reports, or 0.
double runWrk(const std::string& url, const std::string& host, bool newConnections, int seconds) {
    std::string command = "wrk -t4 -c64 -d" + std::to_string(seconds) + "s -H 'Host: " + host + "'";
    if (newConnections) command += " -H 'Connection: close'";
    command += " '" + url + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return 0;
    double rate = 0;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        double v = 0;
        if (std::sscanf(line, "Requests/sec: %lf", &v) == 1) rate = v;
        if (std::string(line).find("Non-2xx") != std::string::npos) std::fprintf(stderr, "wrk: %s", line);
    }
    ::pclose(p);
    return rate;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    log::setMask(log::kError);
    // Both servers alike: a thread for every connection, and connections kept alive (the
    // library's defaults, a few threads and five requests a connection, would be measured instead).
    constexpr std::size_t kThreads = 160, kRequestsPerConnection = 1000000;
    FilterPathWorld world(Clock::system(), true, kThreads, kRequestsPerConnection);
    if (!world.start()) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    const auto uid = static_cast<std::int64_t>(::getuid());
    world.mapUid(uid);
    standin::HttpStandin::Options siteOptions = standin::HttpStandin::plain();
    siteOptions.threads = kThreads;
    siteOptions.requestsPerConnection = kRequestsPerConnection;
    standin::HttpStandin site(siteOptions);
    for (const Row& row : kRows) {
        const std::string body(row.bytes, 'x');
        world.filter.setPage(world.origin.url(row.path),
                             standin::FilterStandin::PageScript(standin::FilterStandin::PageMode::kPage, body));
        site.get(row.path,
                 [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/html"); });
    }
    if (!site.start()) return 1;

    auto config = std::make_shared<HTTPConfiguration>();
    config->setProcessInfoHeader(true);
    config->setResponseClass(HTTPResponseClass::of<HTTPFilterResponse>("HTTPFilterResponse"));
    config->setResponseContext(world.context);
    HTTPServerPtr server = HTTPServer::create();
    if (server->listenOnPort(0, HTTPServer::kLoopbackInterface, config) || server->start()) return 1;
    const std::string service = "http://127.0.0.1:" + std::to_string(config->port());
    const std::string direct = "http://127.0.0.1:" + std::to_string(site.port());

    std::printf("| work | direct req/s | through the service req/s | ratio | load average |\n|---|---|---|---|---|\n");
    for (const Row& row : kRows) {
        std::vector<double> d, s;
        for (int round = 0; round < 3; ++round) {
            d.push_back(
                runWrk(direct + row.path, "127.0.0.1:" + std::to_string(site.port()), row.newConnections, seconds));
            s.push_back(runWrk(service + row.path, world.origin.hostPort(), row.newConnections, seconds));
            world.filter.server().clearRequests();
            site.clearRequests();
        }
        double load[3] = {};
        ::getloadavg(load, 3);
        const double dm = median(d), sm = median(s);
        std::printf("| %s | %.0f | %.0f | %.2fx | %.1f %.1f %.1f |\n", row.name, dm, sm, dm > 0 ? sm / dm : 0.0,
                    load[0], load[1], load[2]);
        std::fflush(stdout);
    }
    std::_Exit(0);  // the stand-ins' and the pool's threads are not joined
}
