// kavlo-standin: the stand-in servers for the demo (scripts/run).
//
//   kavlo-standin [--pki DIR]
//   kavlo-standin --demo --state-dir DIR [--bind ADDR] [--pki DIR] [--site-bind ADDR]
//                 [--origin-port N] [--origin-tls-port N] [--parent-email E] [--parent-password P]
//                 [--resource-dir DIR] [--xml-defs-dir DIR]
//
// Prints one line per server, "standin NAME listening on HOST:PORT", then "standin ready", then
// serves until SIGINT or SIGTERM and exits 0 once every server has stopped.
//
// Without --demo only the raw server runs on loopback (and with --pki, a folder made by
// tests/support/make-test-pki.sh, its TLS twin with DIR/server-chain.pem and DIR/server.key).
// The raw server misbehaves by path: /bad-status, /stall, /broken-chunks, /close-mid-body,
// /drip, /close, /never; any other path gets "200 ok".
//
// With --demo every stand-in runs with a scripted family (see DemoFamily.h) and, once all
// listen, DIR/standin.env names them; see usage() below.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "tests/standins/DemoFamily.h"
#include "tests/standins/RawStandin.h"

namespace {

using kavlo::standin::DemoFamily;
using kavlo::standin::RawStandin;

constexpr const char* kUsage =
    "usage: kavlo-standin [--pki DIR]\n"
    "       kavlo-standin --demo --state-dir DIR [--bind ADDR] [--pki DIR] [--site-bind ADDR]\n"
    "                     [--origin-port N] [--origin-tls-port N] [--parent-email E] [--parent-password P]\n"
    "                     [--resource-dir DIR] [--xml-defs-dir DIR]\n"
    "\n"
    "Without --demo: the raw misbehaving server (and with --pki its TLS twin) on 127.0.0.1.\n"
    "\n"
    "--demo runs every stand-in with a demo family: the REST server (one parent account, two child\n"
    "profiles with filter tokens, allowances and dashboards), the device-management servers, the\n"
    "filter server (names the asking profile; blocks the host blocked.demo.kavlo.test and the demo\n"
    "site's /blocked/ paths), the XML web service, an update feed offering nothing newer, the demo\n"
    "web site and the raw servers. Once every server listens it writes DIR/standin.env (0600,\n"
    "through a rename): shell lines KAVLO_...=VALUE with the service's host settings, CA file and\n"
    "resource folders, and DEMO_...=VALUE with the parent's e-mail and password, the children's\n"
    "names and identifiers, DEMO_ALLOWED_URL, DEMO_BLOCKED_URL (and their HTTPS twins by name,\n"
    "with DEMO_SITE_ADDRESS for those names) and each server's address. The file\n"
    "goes when the program stops. The password is never printed.\n"
    "\n"
    "  --state-dir DIR       where standin.env and the demo's own PKI go (made when missing)\n"
    "  --bind ADDR           the address every server listens on (default 127.0.0.1)\n"
    "  --pki DIR             a test PKI folder: its ca.pem and ca.key sign the demo's server\n"
    "                        certificate (without ca.key, its server-chain.pem serves as it is);\n"
    "                        default: a CA of the demo's own in DIR/pki of the state folder\n"
    "  --site-bind ADDR      the demo site's address (default: --bind). A child's request is\n"
    "                        filtered only when it goes to an address the service does not exempt:\n"
    "                        not a private one and not its servers' (so not --bind), on port 80\n"
    "  --origin-port N       the demo site's port (default: any free one)\n"
    "  --origin-tls-port N   the demo site's HTTPS port (default: any free one); its certificate names\n"
    "                        site.demo.kavlo.test, blocked.demo.kavlo.test and the site's address\n"
    "  --parent-email E      the parent account's e-mail (default parent@demo.kavlo.test)\n"
    "  --parent-password P   its password (default: DEMO_PARENT_PASSWORD, else random per run)\n"
    "  --resource-dir DIR    KAVLO_RESOURCE_DIR to pass on (default: KAVLO_RESOURCE_DIR, else the\n"
    "                        sources' resources/)\n"
    "  --xml-defs-dir DIR    KAVLO_XML_DEFS_DIR to pass on and the XML APIs served (default:\n"
    "                        KAVLO_XML_DEFS_DIR, else the sources' definition lists)\n"
    "\n"
    "The secrets the stand-ins check come from the environment, as the service reads them:\n"
    "KAVLO_CLIENT_KEY, KAVLO_REST_LOGIN_TOKEN, KAVLO_SESSIONLESS_KEY, KAVLO_FILTER_PROOF_CONSTANT\n"
    "and KAVLO_XML_PLACEHOLDER_KEY. A server that cannot start stops the program with exit 1.\n"
    "SIGINT or SIGTERM stops every server; the exit is then 0.\n";

int usage(int code) {
    (code == 0 ? std::cout : std::cerr) << kUsage;
    return code;
}

std::string fromEnvironment(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A folder of the source tree, when this binary still sits beside it.
std::string sourceFolder(const char* relative) {
#ifdef KAVLO_STANDIN_SOURCE_DIR
    const std::filesystem::path p = std::filesystem::path(KAVLO_STANDIN_SOURCE_DIR) / relative;
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) return p.string();
#else
    (void)relative;
#endif
    return {};
}

sigset_t blockStopSignals() {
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
    return stopSignals;
}

int waitForStop(const sigset_t& stopSignals) {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    kavlo::log::info("kavlo-standin: stopping on signal ", sig);
    return sig;
}

int runDemo(DemoFamily::Options options) {
    const sigset_t stopSignals = blockStopSignals();
    DemoFamily family(std::move(options));
    std::string error;
    if (!family.start(&error)) {
        std::cerr << "kavlo-standin: " << error << std::endl;
        return 1;
    }
    for (const auto& [name, address] : family.listeners())
        std::cout << "standin " << name << " listening on " << address << std::endl;
    if (!family.writeEnvironment(&error)) {
        std::cerr << "kavlo-standin: " << error << std::endl;
        family.stop();
        return 1;
    }
    std::cout << "standin environment " << family.environmentFile() << std::endl;
    std::cout << "standin ready" << std::endl;
    waitForStop(stopSignals);
    family.stop();
    return 0;
}

int runRaw(const std::string& pki) {
    const sigset_t stopSignals = blockStopSignals();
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
        s.server->setHandler(DemoFamily::misbehaviourByPath());
        if (!s.server->start()) {
            kavlo::log::error("kavlo-standin: ", s.name, " did not start");
            return 1;
        }
        std::cout << "standin " << s.name << " listening on 127.0.0.1:" << s.server->port() << std::endl;
    }
    std::cout << "standin ready" << std::endl;
    waitForStop(stopSignals);
    for (auto& s : servers) s.server->stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool demo = false;
    DemoFamily::Options options;
    options.parentPassword = fromEnvironment("DEMO_PARENT_PASSWORD");
    options.resourceDir = fromEnvironment("KAVLO_RESOURCE_DIR");
    options.xmlDefsDir = fromEnvironment("KAVLO_XML_DEFS_DIR");
    std::string pki;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") return usage(0);
        if (arg == "--demo") demo = true;
        else if (arg == "--pki" && hasValue) pki = argv[++i];
        else if (arg == "--state-dir" && hasValue) options.stateDir = argv[++i];
        else if (arg == "--bind" && hasValue) options.bind = argv[++i];
        else if (arg == "--site-bind" && hasValue) options.siteBind = argv[++i];
        else if (arg == "--parent-email" && hasValue) options.parentEmail = argv[++i];
        else if (arg == "--parent-password" && hasValue) options.parentPassword = argv[++i];
        else if (arg == "--resource-dir" && hasValue) options.resourceDir = argv[++i];
        else if (arg == "--xml-defs-dir" && hasValue) options.xmlDefsDir = argv[++i];
        else if ((arg == "--origin-port" || arg == "--origin-tls-port") && hasValue) {
            char* end = nullptr;
            const long port = std::strtol(argv[++i], &end, 10);
            if (!end || *end || port < 0 || port > 65535) {
                std::cerr << "kavlo-standin: " << arg << " needs a port number\n";
                return 2;
            }
            (arg == "--origin-port" ? options.originPort : options.originTlsPort) = static_cast<int>(port);
        } else {
            std::cerr << "kavlo-standin: unknown or incomplete option " << arg << "\n";
            return usage(2);
        }
    }
    if (!demo) {
        if (!options.stateDir.empty()) {
            std::cerr << "kavlo-standin: --state-dir goes with --demo\n";
            return usage(2);
        }
        return runRaw(pki);
    }
    if (options.stateDir.empty()) {
        std::cerr << "kavlo-standin: --demo needs --state-dir DIR\n";
        return usage(2);
    }
    if (options.resourceDir.empty()) options.resourceDir = sourceFolder("resources");
    if (options.xmlDefsDir.empty()) options.xmlDefsDir = sourceFolder("KavloWebServices/PlistDefs");
    options.pkiDir = pki;
    std::vector<std::string> missing;
    options.secrets = DemoFamily::secretsFromEnvironment(&missing);
    if (!missing.empty()) {
        std::cerr << "kavlo-standin: the demo needs these secrets in the environment:";
        for (const auto& m : missing) std::cerr << " " << m;
        std::cerr << std::endl;
        return 1;
    }
    return runDemo(std::move(options));
}
