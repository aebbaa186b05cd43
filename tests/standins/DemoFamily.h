#pragma once

// Every stand-in server at once, with a scripted family for the demo: one parent account with two
// child profiles (filter tokens, allowances, dashboards) on the REST server, the device-management
// servers its enrolment answer names, a filter server that names the asking profile in each answer
// and blocks one demo site, an update feed that offers nothing newer than this build, the XML web
// service, a demo web site, and the misbehaving raw servers.
//
// Once every server listens, writeEnvironment() writes STATE/standin.env: shell-sourceable
// "NAME=value" lines with the service's host settings (KAVLO_...) and what a person or script
// needs to drive the demo (DEMO_...).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/standins/RawStandin.h"

namespace kavlo::standin {

class EdmStandin;
class FilterStandin;
class OriginStandin;
class RestStandin;
class UpdateFeedStandin;
class XmlStandin;

class DemoFamily {
public:
    static constexpr const char* kEnvFileName = "standin.env";
    // A site every profile is refused; so is any path under "/blocked/" of the demo site.
    static constexpr const char* kBlockedHost = "blocked.demo.kavlo.test";
    static constexpr const char* kBlockedPath = "/blocked/";
    // The demo site's name in its certificate (with kBlockedHost and its address).
    static constexpr const char* kSiteHost = "site.demo.kavlo.test";
    static constexpr const char* kCommandHost = "command.demo.kavlo.test";
    static constexpr const char* kParentEmail = "parent@demo.kavlo.test";

    struct Child {
        std::string name;
        std::string uuid;
        int age = 0;
        std::string filterToken;  // random per run
        int dailyMinutes = 0;     // the free-time allowance of every weekday
    };

    struct Options {
        std::string stateDir;
        std::string bind = "127.0.0.1";
        // A test PKI folder: its CA (with ca.key) signs the demo's server certificate; without
        // ca.key its server-chain.pem and server.key serve as they are. Empty: a CA of the
        // demo's own under STATE/pki.
        std::string pkiDir;
        std::string parentEmail = kParentEmail;
        std::string parentPassword;  // empty: random
        // The demo site's address (empty: `bind`) and port (0: any free one). For a child's
        // traffic to be filtered it must be an address the service does not exempt from
        // redirection (not private, not one of its servers'), with port 80.
        std::string siteBind;
        int originPort = 0;
        int originTlsPort = 0;    // the same site over HTTPS; 0: any free one
        std::string resourceDir;  // KAVLO_RESOURCE_DIR and KAVLO_XML_DEFS_DIR passed on when set
        std::string xmlDefsDir;
        // KAVLO_CLIENT_KEY, KAVLO_REST_LOGIN_TOKEN, KAVLO_SESSIONLESS_KEY,
        // KAVLO_FILTER_PROOF_CONSTANT and (optional) KAVLO_XML_PLACEHOLDER_KEY.
        std::map<std::string, std::string> secrets;
    };

    // The secrets the stand-ins check, read from the environment as the service reads them (a
    // value starting with "REPLACE-ME" counts as missing). `missing` names the required ones
    // that are not there.
    static std::map<std::string, std::string> secretsFromEnvironment(std::vector<std::string>* missing);
    // What the raw servers answer: broken replies by path, "200 ok" elsewhere.
    static RawStandin::Handler misbehaviourByPath();
    // `value` as one shell word: bare when it holds only safe characters, else single-quoted.
    static std::string shellQuoted(std::string_view value);

    explicit DemoFamily(Options options);
    ~DemoFamily();
    DemoFamily(const DemoFamily&) = delete;
    DemoFamily& operator=(const DemoFamily&) = delete;

    // Starts every server. False, with `error` naming the one that failed, when one cannot start;
    // those already started are stopped again.
    bool start(std::string* error);
    // Stops every server and removes the environment file. Idempotent.
    void stop();

    // Each server's name and "HOST:PORT", in start order.
    std::vector<std::pair<std::string, std::string>> listeners() const;
    // The environment file's settings, in order.
    std::vector<std::pair<std::string, std::string>> environment() const;
    // Writes STATE/standin.env (0600) through a temporary file and a rename.
    bool writeEnvironment(std::string* error) const;
    std::string environmentFile() const;

    const std::vector<Child>& children() const { return children_; }
    const std::string& parentPassword() const { return options_.parentPassword; }
    // What the login commands carry: the upper-case MD5 of the password, as the applications send it.
    std::string parentPasswordHash() const;

private:
    std::string hostPort(int port) const;
    const std::string& siteAddress() const { return options_.siteBind.empty() ? options_.bind : options_.siteBind; }
    // The demo site's address over HTTP, or over HTTPS by `host` (its address when empty).
    std::string siteURL(const std::string& path) const;
    std::string siteTlsURL(const std::string& host, const std::string& path) const;
    bool makeIdentity(std::string* error);

    Options options_;
    std::vector<Child> children_;
    std::string caFile_;
    std::string chainFile_;
    std::string keyFile_;
    std::unique_ptr<RestStandin> rest_;
    std::unique_ptr<EdmStandin> edm_;
    std::unique_ptr<FilterStandin> filter_;
    std::unique_ptr<XmlStandin> xml_;
    std::unique_ptr<UpdateFeedStandin> feed_;
    std::unique_ptr<OriginStandin> site_;
    std::unique_ptr<OriginStandin> siteTls_;
    std::unique_ptr<RawStandin> raw_;
    std::unique_ptr<RawStandin> rawTls_;
    std::vector<std::pair<std::string, std::string>> listeners_;
    bool started_ = false;
};

}  // namespace kavlo::standin
