#include "tests/standins/DemoFamily.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "common/URL.h"
#include "platform/base/AsciiText.h"
#include "platform/base/Value.h"
#include "platform/crypto/Crypto.h"
#include "platform/deployment/BuildInfo.h"
#include "tests/standins/DemoPki.h"
#include "tests/standins/EdmStandin.h"
#include "tests/standins/FilterStandin.h"
#include "tests/standins/OriginStandin.h"
#include "tests/standins/RestStandin.h"
#include "tests/standins/UpdateFeedStandin.h"
#include "tests/standins/XmlStandin.h"

namespace kavlo::standin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRequiredSecrets[] = {"KAVLO_CLIENT_KEY", "KAVLO_REST_LOGIN_TOKEN", "KAVLO_SESSIONLESS_KEY",
                                            "KAVLO_FILTER_PROOF_CONSTANT"};
constexpr const char* kOptionalSecrets[] = {"KAVLO_XML_PLACEHOLDER_KEY"};
// The device identifier the XML stand-in registers the older service's computer under.
constexpr const char* kDemoXmlDeviceId = "DEMO-XML-DEVICE";
// Requests each server keeps on record: the demo may run for days.
constexpr std::size_t kRecordLimit = 256;

std::string randomText(std::size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    const Data bytes = crypto::randomBytes(length);
    std::string out;
    for (std::uint8_t b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
    return out;
}

std::string randomHex(std::size_t bytes) {
    return crypto::hexEncode(crypto::randomBytes(bytes), crypto::HexCase::Lower);
}

std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// Every weekday with the same free-time allowance, no schedules.
Value allowances(int dailyMinutes) {
    Array freetimes;
    for (int day = 1; day <= 7; ++day)
        freetimes.emplace_back(Dictionary{{"day", day}, {"limit", dailyMinutes * 60}, {"mode", "daily"}});
    return Value(Dictionary{{"freetimes", std::move(freetimes)}, {"schedules", Array{}}});
}

std::string secretOr(const std::map<std::string, std::string>& secrets, const char* name) {
    auto it = secrets.find(name);
    return it == secrets.end() ? std::string() : it->second;
}

}  // namespace

std::map<std::string, std::string> DemoFamily::secretsFromEnvironment(std::vector<std::string>* missing) {
    std::map<std::string, std::string> out;
    auto read = [&](const char* name, bool required) {
        const char* v = std::getenv(name);
        const std::string value = v ? v : "";
        if (value.empty() || value.rfind("REPLACE-ME", 0) == 0) {
            if (required && missing) missing->push_back(name);
            return;
        }
        out[name] = value;
    };
    for (const char* name : kRequiredSecrets) read(name, true);
    for (const char* name : kOptionalSecrets) read(name, false);
    return out;
}

RawStandin::Handler DemoFamily::misbehaviourByPath() {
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

std::string DemoFamily::shellQuoted(std::string_view value) {
    const bool safe = !value.empty() && value.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_./:@%+,=-") == std::string_view::npos;
    if (safe) return std::string(value);
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

DemoFamily::DemoFamily(Options options) : options_(std::move(options)) {
    if (options_.parentPassword.empty()) options_.parentPassword = randomText(20);
    children_ = {
        {.name = "Ada",
         .uuid = "demo-child-ada",
         .age = 9,
         .filterToken = std::string("ft-") + randomHex(12),
         .dailyMinutes = 120},
        {.name = "Bo",
         .uuid = "demo-child-bo",
         .age = 14,
         .filterToken = std::string("ft-") + randomHex(12),
         .dailyMinutes = 240},
    };
}

DemoFamily::~DemoFamily() { stop(); }

std::string DemoFamily::hostPort(int port) const { return bracketed(options_.bind) + ":" + std::to_string(port); }

std::string DemoFamily::siteURL(const std::string& path) const {
    const int port = site_ ? site_->port() : 0;
    std::string url = "http://";
    url += bracketed(siteAddress());
    if (port != 80) url += ":" + std::to_string(port);
    url += path;
    return url;
}

std::string DemoFamily::siteTlsURL(const std::string& host, const std::string& path) const {
    const int port = siteTls_ ? siteTls_->port() : 0;
    std::string url = "https://";
    url += host.empty() ? bracketed(siteAddress()) : host;
    if (port != 443) url += ":" + std::to_string(port);
    url += path;
    return url;
}

std::string DemoFamily::environmentFile() const { return options_.stateDir + "/" + kEnvFileName; }

bool DemoFamily::makeIdentity(std::string* error) {
    std::vector<std::string> names{options_.bind};
    for (const std::string& n : {siteAddress(), std::string("127.0.0.1"), std::string("::1"), std::string("localhost"),
                                 std::string(kSiteHost), std::string(kBlockedHost)}) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    std::string caCert;
    std::string caKey;
    if (!options_.pkiDir.empty()) {
        caCert = options_.pkiDir + "/ca.pem";
        caKey = options_.pkiDir + "/ca.key";
        if (!fs::exists(caKey)) {
            // A folder without its CA key: serve its certificate as it is.
            caFile_ = caCert;
            chainFile_ = options_.pkiDir + "/server-chain.pem";
            keyFile_ = options_.pkiDir + "/server.key";
            for (const auto& f : {caFile_, chainFile_, keyFile_}) {
                if (!fs::exists(f)) {
                    *error = "the PKI folder has no " + f;
                    return false;
                }
            }
            return true;
        }
    }
    const std::string dir = options_.stateDir + "/pki";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        *error = "cannot make " + dir + ": " + ec.message();
        return false;
    }
    auto files = issueDemoIdentity(dir, names, caCert, caKey, error);
    if (!files) return false;
    caFile_ = files->caFile;
    chainFile_ = files->chainFile;
    keyFile_ = files->keyFile;
    return true;
}

bool DemoFamily::start(std::string* error) {
    std::string scratch;
    if (!error) error = &scratch;
    if (started_) return true;
    for (const char* name : kRequiredSecrets) {
        if (secretOr(options_.secrets, name).empty()) {
            *error = std::string("the secret ") + name + " is not set (the stand-ins check what the service sends)";
            return false;
        }
    }
    std::error_code ec;
    fs::create_directories(options_.stateDir, ec);
    if (ec) {
        *error = "cannot make the state folder " + options_.stateDir + ": " + ec.message();
        return false;
    }
    // A file left from an earlier run would name servers that are gone.
    ::unlink(environmentFile().c_str());
    if (!makeIdentity(error)) return false;

    auto https = [&] {
        HttpStandin::Options o = HttpStandin::https(chainFile_, keyFile_);
        o.host = options_.bind;
        o.recordLimit = kRecordLimit;
        return o;
    };

    RestStandin::Options restOptions;
    restOptions.server = https();
    restOptions.clientKey = secretOr(options_.secrets, "KAVLO_CLIENT_KEY");
    restOptions.loginToken = secretOr(options_.secrets, "KAVLO_REST_LOGIN_TOKEN");
    restOptions.sessionlessToken = secretOr(options_.secrets, "KAVLO_SESSIONLESS_KEY");
    restOptions.sessionLifetime = 3600;
    rest_ = std::make_unique<RestStandin>(restOptions);
    // The account holds what the applications send: the upper-case MD5 of the typed password.
    rest_->addAccount({.email = options_.parentEmail,
                       .password = parentPasswordHash(),
                       .uuid = "demo-parent",
                       .name = std::string("Robin Demo")});
    Array summary;
    for (const Child& c : children_) {
        rest_->addChild(options_.parentEmail, {.uuid = c.uuid,
                                               .name = c.name,
                                               .age = Value(c.age),
                                               .filterToken = c.filterToken,
                                               .allowances = allowances(c.dailyMinutes),
                                               .dashboardUrl = "https://dashboard.demo.kavlo.test/child/" + c.uuid});
        summary.emplace_back(
            Dictionary{{"managed_user", Dictionary{{"uuid", c.uuid}}},
                       {"screentime_usage_summary",
                        Dictionary{{"freetime_usage", Dictionary{{"remaining_freetime", Value(c.dailyMinutes * 60)}}}}},
                       {"freetime_override", Value()}});
    }
    rest_->setDashboardSummary(options_.parentEmail, Value(std::move(summary)));

    EdmStandin::Options edmOptions;
    edmOptions.certificateChainFile = chainFile_;
    edmOptions.keyFile = keyFile_;
    edmOptions.host = options_.bind;
    try {
        edm_ = std::make_unique<EdmStandin>(edmOptions);
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }

    FilterStandin::Options filterOptions;
    filterOptions.server = https();
    filterOptions.proofConstant = secretOr(options_.secrets, "KAVLO_FILTER_PROOF_CONSTANT");
    filterOptions.commandPseudoHost = kCommandHost;
    std::map<std::string, std::string> profileByToken;
    for (const Child& c : children_) {
        filterOptions.tokens.insert(c.filterToken);
        profileByToken[c.filterToken] = c.name;
    }
    filter_ = std::make_unique<FilterStandin>(filterOptions);
    // The service hashes with the device identity the REST server gave it at registration (the
    // older service: the one the XML stand-in gives, kDemoXmlDeviceId).
    filter_->setDeviceIdentifierSource([rest = rest_.get()] {
        std::vector<std::string> ids{kDemoXmlDeviceId};
        for (const auto& d : rest->devices()) ids.push_back(d.uuid);
        return ids;
    });
    filter_->setPageAnswer([profileByToken](const FilterStandin::PageRequest& r) {
        auto it = profileByToken.find(r.token);
        const std::string profile = it == profileByToken.end() ? std::string("?") : it->second;
        const auto url = URL::parse(r.address);
        const bool blocked = url && (ascii::iequals(url->host(), kBlockedHost) ||
                                     url->path().compare(0, std::strlen(kBlockedPath), kBlockedPath) == 0);
        FilterStandin::PageScript script;
        const std::string line =
            std::string(" for profile ") + XmlStandin::escape(profile) + ": " + XmlStandin::escape(r.address);
        if (blocked) {
            script = FilterStandin::PageScript(
                FilterStandin::PageMode::kBlock,
                std::string("<html><body><h1>Blocked</h1><p>Blocked") + line + "</p></body></html>\n");
        } else {
            script = FilterStandin::PageScript(FilterStandin::PageMode::kPage,
                                               std::string("<html><body><p>Filtered") + line + "</p></body></html>\n");
        }
        script.headers.emplace_back("Kavlo-Demo-Profile", profile);
        return std::optional<FilterStandin::PageScript>(std::move(script));
    });

    // The side lists: nothing tunnelled past the filter, no ports or applications beyond the
    // built-in ones. Both longer than the shortest list the service takes.
    filter_->sideList("/getsniwhitelist", [](const FilterStandin::SideListRequest& r, httplib::Response& res) {
        if (r.request.header("Kavlo-Sniwhitelist") != "1") {
            res.status = 400;
            res.set_content("missing the allow-list marker", "text/plain");
            return;
        }
        std::string body = "tunnelled.demo.kavlo.test\r\n\r\n";
        for (int i = 0; body.size() <= 160; ++i) body += "pad" + std::to_string(i) + ".padding.demo.kavlo.test\r\n";
        res.set_content(body, "text/plain");
    });
    filter_->sideList("/getappcontrollist", [](const FilterStandin::SideListRequest&, httplib::Response& res) {
        res.set_content(
            "# application control list of the demo family, kept by the filter server\n"
            "# no ports or applications beyond the service's own\n"
            "# end of list ..................................................\n",
            "text/plain");
    });

    XmlStandin::Options xmlOptions;
    xmlOptions.server = https();
    // The service's web-service base is "https://HOST/api", the APIs' paths follow it directly.
    xmlOptions.basePath = "/api";
    xmlOptions.clientKey = secretOr(options_.secrets, "KAVLO_CLIENT_KEY");
    xmlOptions.placeholderKey = secretOr(options_.secrets, "KAVLO_XML_PLACEHOLDER_KEY");
    xmlOptions.accounts[options_.parentEmail] = parentPasswordHash();
    if (!options_.xmlDefsDir.empty() && fs::is_directory(options_.xmlDefsDir + "/APIDefs"))
        xmlOptions.definitionsFolder = options_.xmlDefsDir + "/APIDefs";
    xml_ = std::make_unique<XmlStandin>(xmlOptions);
    // The same family for the older service, which reaches the account over XML only.
    std::string managedUsers, tokens;
    for (const Child& c : children_) {
        managedUsers += "<ManagedUser><childUserAccountId>" + XmlStandin::escape(c.uuid) +
                        "</childUserAccountId><userName>" + XmlStandin::escape(c.name) + "</userName><age>" +
                        std::to_string(c.age) + "</age><filterLevelId>5</filterLevelId></ManagedUser>";
        tokens += "<FilterToken><managedUserId>" + XmlStandin::escape(c.uuid) + "</managedUserId><filterToken>" +
                  XmlStandin::escape(c.filterToken) + "</filterToken></FilterToken>";
    }
    xml_->setAnswer("login", "<Organization><User><email>" + XmlStandin::escape(options_.parentEmail) +
                                 "</email><migrationStatus>0</migrationStatus><ManagedUsers>" + managedUsers +
                                 "</ManagedUsers></User></Organization>");
    xml_->setAnswer("register", std::string("<Device><deviceId>") + kDemoXmlDeviceId + "</deviceId></Device>");
    xml_->setAnswer("device", "<Device><deviceStatus>active</deviceStatus></Device>");
    xml_->setAnswer("filter_token", "<FilterTokens>" + tokens + "</FilterTokens>");
    xml_->setAnswer("filter/networks/list", "<ManagedUsers></ManagedUsers>");
    xml_->setAnswer("summary", "<FilterSummaries></FilterSummaries>");
    xml_->setAnswer("filter_levels",
                    "<FilterLevels><FilterLevel><filterLevelId>4</filterLevelId><filterLevelName>monitor"
                    "</filterLevelName></FilterLevel><FilterLevel><filterLevelId>5</filterLevelId><filterLevelName>"
                    "strict</filterLevelName></FilterLevel></FilterLevels>");

    UpdateFeedStandin::Options feedOptions;
    feedOptions.certificateChainFile = chainFile_;
    feedOptions.keyFile = keyFile_;
    feedOptions.host = options_.bind;
    feed_ = std::make_unique<UpdateFeedStandin>(feedOptions);
    // This build's own version: nothing newer to install.
    UpdateFeedStandin::Package current;
    current.version = BuildInfo::packageVersion();
    current.shortVersion = BuildInfo::shortVersion();
    current.bytes = "demo package";
    feed_->publish(std::move(current));

    OriginStandin::Options siteOptions = OriginStandin::plain();
    siteOptions.server.host = siteAddress();
    siteOptions.server.port = options_.originPort;
    siteOptions.server.recordLimit = kRecordLimit;
    site_ = std::make_unique<OriginStandin>(siteOptions);
    OriginStandin::Options siteTlsOptions = OriginStandin::https(chainFile_, keyFile_);
    siteTlsOptions.server.host = siteAddress();
    siteTlsOptions.server.port = options_.originTlsPort;
    siteTlsOptions.server.recordLimit = kRecordLimit;
    siteTls_ = std::make_unique<OriginStandin>(siteTlsOptions);

    RawStandin::Options rawOptions;
    rawOptions.host = options_.bind;
    raw_ = std::make_unique<RawStandin>(rawOptions);
    rawOptions.tls = true;
    rawOptions.certificateChainFile = chainFile_;
    rawOptions.keyFile = keyFile_;
    rawTls_ = std::make_unique<RawStandin>(rawOptions);
    raw_->setHandler(misbehaviourByPath());
    rawTls_->setHandler(misbehaviourByPath());

    struct Server {
        const char* name;
        std::function<bool()> start;
        std::function<int()> port;
    };
    const std::vector<Server> servers{
        {"rest", [&] { return rest_->start(); }, [&] { return rest_->server().port(); }},
        {"edm-profile", [&] { return edm_->start(); }, [&] { return URL::parse(edm_->profileURL())->portOrDefault(); }},
        {"edm", [] { return true; }, [&] { return edm_->serverPort(); }},
        {"filter", [&] { return filter_->start(); }, [&] { return filter_->server().port(); }},
        {"webservice", [&] { return xml_->start(); }, [&] { return xml_->server().port(); }},
        {"update-feed", [&] { return feed_->start(); }, [&] { return URL::parse(feed_->feedURL())->portOrDefault(); }},
        {"site", [&] { return site_->start(); }, [&] { return site_->port(); }},
        {"site-tls", [&] { return siteTls_->start(); }, [&] { return siteTls_->port(); }},
        {"raw", [&] { return raw_->start(); }, [&] { return raw_->port(); }},
        {"raw-tls", [&] { return rawTls_->start(); }, [&] { return rawTls_->port(); }},
    };
    listeners_.clear();
    started_ = true;
    for (const auto& server : servers) {
        const std::string name = server.name;
        const bool site = name.rfind("site", 0) == 0;
        const std::string& address = site ? siteAddress() : options_.bind;
        if (!server.start()) {
            *error = "the " + name + " server cannot listen on " + bracketed(address);
            const int port = name == "site" ? options_.originPort : name == "site-tls" ? options_.originTlsPort : 0;
            if (port > 0) *error += ":" + std::to_string(port);
            stop();
            return false;
        }
        listeners_.emplace_back(server.name, bracketed(address) + ":" + std::to_string(server.port()));
    }
    rest_->setEnrolmentProfileURL(edm_->profileURL());
    xml_->setAnswer("mdm_profile",
                    "<Device><mdmProfileURL>" + XmlStandin::escape(edm_->profileURL()) + "</mdmProfileURL></Device>");
    return true;
}

void DemoFamily::stop() {
    if (!started_) return;
    started_ = false;
    ::unlink(environmentFile().c_str());
    if (rawTls_) rawTls_->stop();
    if (raw_) raw_->stop();
    if (siteTls_) siteTls_->stop();
    if (site_) site_->stop();
    if (feed_) feed_->stop();
    if (xml_) xml_->stop();
    if (filter_) filter_->stop();
    edm_.reset();  // its servers stop with it
    if (rest_) rest_->stop();
}

std::vector<std::pair<std::string, std::string>> DemoFamily::listeners() const { return listeners_; }

std::vector<std::pair<std::string, std::string>> DemoFamily::environment() const {
    std::vector<std::pair<std::string, std::string>> env;
    if (!started_) return env;
    const std::string filterHost = filter_->hostPort();
    const std::string webHost = hostPort(xml_->server().port());
    env.emplace_back("KAVLO_PRODUCTION_FILTER_HOST", filterHost);
    env.emplace_back("KAVLO_STAGING_FILTER_HOST", filterHost);
    env.emplace_back("KAVLO_PRODUCTION_WEBSERVICE_HOST", webHost);
    env.emplace_back("KAVLO_STAGING_WEBSERVICE_HOST", webHost);
    env.emplace_back("KAVLO_REST_API_HOST", hostPort(rest_->server().port()));
    env.emplace_back("KAVLO_UPDATE_FEED_HOST", feed_->host());
    env.emplace_back("KAVLO_UPDATE_FEED_PREFIX", feed_->prefix());
    env.emplace_back("KAVLO_COMMAND_PSEUDO_HOST", kCommandHost);
    env.emplace_back("KAVLO_CA_FILE", caFile_);
    if (!options_.resourceDir.empty()) env.emplace_back("KAVLO_RESOURCE_DIR", options_.resourceDir);
    if (!options_.xmlDefsDir.empty()) env.emplace_back("KAVLO_XML_DEFS_DIR", options_.xmlDefsDir);
    env.emplace_back("DEMO_PARENT_EMAIL", options_.parentEmail);
    env.emplace_back("DEMO_PARENT_PASSWORD", options_.parentPassword);
    env.emplace_back("DEMO_PARENT_PASSWORD_HASH", parentPasswordHash());
    env.emplace_back("DEMO_PARENT_NAME", "Robin Demo");
    for (std::size_t i = 0; i < children_.size(); ++i) {
        const std::string key = "DEMO_CHILD_" + std::to_string(i + 1);
        env.emplace_back(key, children_[i].name);
        env.emplace_back(key + "_ID", children_[i].uuid);
    }
    env.emplace_back("DEMO_ALLOWED_URL", siteURL("/"));
    env.emplace_back("DEMO_BLOCKED_URL", siteURL(std::string(kBlockedPath)));
    env.emplace_back("DEMO_BLOCKED_HOST", kBlockedHost);
    // Over HTTPS the site is reached by name: its address for the names is DEMO_SITE_ADDRESS
    // (curl --resolve, or a hosts entry).
    env.emplace_back("DEMO_SITE_ADDRESS", siteAddress());
    env.emplace_back("DEMO_SITE_HOST", kSiteHost);
    env.emplace_back("DEMO_ALLOWED_HTTPS_URL", siteTlsURL(kSiteHost, "/"));
    env.emplace_back("DEMO_BLOCKED_HTTPS_URL", siteTlsURL(kBlockedHost, "/"));
    env.emplace_back("DEMO_REST_URL", rest_->baseURL());
    env.emplace_back("DEMO_WEBSERVICE_URL", xml_->baseURL());
    env.emplace_back("DEMO_FILTER_URL", filter_->filterURL());
    env.emplace_back("DEMO_UPDATE_FEED_URL", feed_->feedURL());
    env.emplace_back("DEMO_EDM_PROFILE_URL", edm_->profileURL());
    env.emplace_back("DEMO_EDM_SERVER_URL", edm_->serverURL());
    // Without a closing slash: the servers answer by path, "$DEMO_RAW_URL/stall".
    env.emplace_back("DEMO_RAW_URL", raw_->url(""));
    env.emplace_back("DEMO_RAW_TLS_URL", rawTls_->url(""));
    return env;
}

bool DemoFamily::writeEnvironment(std::string* error) const {
    std::string text = "# The kavlo-standin demo's servers and family; removed when it stops.\n";
    for (const auto& [name, value] : environment()) {
        text += name;
        text += "=";
        text += shellQuoted(value);
        text += "\n";
    }
    std::string temp = options_.stateDir + "/.standin.env.XXXXXX";
    const int fd = ::mkstemp(temp.data());  // 0600
    if (fd < 0) {
        if (error) *error = "cannot write in " + options_.stateDir + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool written = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), environmentFile().c_str()) != 0) {
        if (error) *error = "cannot write " + environmentFile() + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::string DemoFamily::parentPasswordHash() const {
    return crypto::hexEncode(crypto::md5(std::string_view(options_.parentPassword)), crypto::HexCase::Upper);
}

}  // namespace kavlo::standin
