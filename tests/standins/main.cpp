// kavlo-standin: the stand-in servers for the demo (scripts/run), on loopback ephemeral ports.
// Prints one line per server, "standin NAME listening on 127.0.0.1:PORT", then "standin ready",
// then serves until SIGINT or SIGTERM. scripts/run shows these lines and points the service's
// host settings at the servers it knows by name (filter, webservice, update-feed).
//
//   kavlo-standin [--pki DIR]
//
// With --pki (a folder made by tests/support/make-test-pki.sh) the TLS servers start too, with
// DIR/server-chain.pem and DIR/server.key.
//
// The raw server misbehaves by path: /bad-status, /stall, /broken-chunks, /close-mid-body,
// /drip, /close, /never; any other path gets "200 ok".

#include <signal.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "tests/standins/RawStandin.h"

namespace {

using kavlo::standin::RawStandin;

RawStandin::Handler misbehaviourByPath() {
    return RawStandin::byPath(
        {
            {"/bad-status", RawStandin::badStatusLine()},
            {"/stall", RawStandin::stallMidHeader()},
            {"/broken-chunks", RawStandin::brokenChunking()},
            {"/close-mid-body", RawStandin::closeMidBody()},
            {"/drip", RawStandin::slowDrip(std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                                                       "Connection: close\r\n\r\nslow!"),
                                           4, 250)},
            {"/close", RawStandin::closeAtOnce()},
            {"/never", RawStandin::neverAnswer()},
        },
        RawStandin::respond(RawStandin::kOk));
}

int usage() {
    std::cerr << "usage: kavlo-standin [--pki DIR]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string pki;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pki") == 0 && i + 1 < argc) pki = argv[++i];
        else return usage();
    }

    // A shell without job control starts background programs with SIGINT ignored, and an
    // ignored signal never reaches sigwait. Blocked before any thread starts, so every thread
    // leaves them to sigwait.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    struct Named {
        std::string name;
        std::unique_ptr<RawStandin> server;
    };
    std::vector<Named> servers;
    servers.push_back({"raw", std::make_unique<RawStandin>()});
    if (!pki.empty()) {
        RawStandin::Options tls;
        tls.tls = true;
        tls.certificateChainFile = pki + "/server-chain.pem";
        tls.keyFile = pki + "/server.key";
        servers.push_back({"raw-tls", std::make_unique<RawStandin>(tls)});
    }

    for (auto& s : servers) {
        s.server->setHandler(misbehaviourByPath());
        if (!s.server->start()) {
            kavlo::log::error("kavlo-standin: ", s.name, " did not start");
            return 1;
        }
        std::cout << "standin " << s.name << " listening on 127.0.0.1:" << s.server->port() << std::endl;
    }
    std::cout << "standin ready" << std::endl;

    int sig = 0;
    sigwait(&stopSignals, &sig);
    kavlo::log::info("kavlo-standin: stopping on signal ", sig);
    for (auto& s : servers) s.server->stop();
    return 0;
}
