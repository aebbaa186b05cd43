#include "tests/standins/FilterStandin.h"

#include <utility>

#include "common/URL.h"
#include "platform/base/AsciiText.h"
#include "platform/crypto/Crypto.h"

namespace kavlo::standin {

namespace {

RecordedRequest record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
    r.body = req.body;
    return r;
}

}  // namespace

FilterStandin::FilterStandin(Options options)
    : options_(std::move(options)), server_(options_.server), deviceIdentifier_(options_.deviceIdentifier) {
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
        server_.route(method, std::string(kFilterPath) + "/0*",
                      [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    }
    handlers_["/getpublicip"] = [this](const SideListRequest& r, httplib::Response& res) {
        if (r.request.header("Kavlo-myip") != "1") {
            res.status = 400;
            res.set_content("missing Kavlo-myip", "text/plain");
            return;
        }
        answerPublicIP(res);
    };
}

std::string FilterStandin::hostPort() const {
    const std::string& host = options_.server.host;
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    out += ":";
    out += std::to_string(server_.port());
    return out;
}

std::string FilterStandin::filterURL() const { return server_.url(kFilterPath); }

void FilterStandin::setPublicIP(PublicIPScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    publicIP_ = std::move(script);
}

void FilterStandin::sideList(const std::string& path, SideListHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[path] = std::move(handler);
}

std::vector<FilterStandin::SideListRequest> FilterStandin::accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

std::string FilterStandin::lastRejection() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastRejection_;
}

std::string FilterStandin::expectedHash(const std::string& constant, const std::string& address,
                                        const std::string& time, const std::string& device) {
    const std::string text = constant + ", " + address + ", " + time + ", " + device;
    return time + ", " + crypto::base64Encode(crypto::sha256(text));
}

std::optional<std::string> FilterStandin::check(const RecordedRequest& r, const std::string& token,
                                                std::string* path) const {
    if (!options_.tokens.count(token)) return "unknown filter token";
    const std::string prefix = "http://" + options_.commandPseudoHost + "/";
    const std::string address = r.header("Kavlo-URL");
    if (address.compare(0, prefix.size(), prefix) != 0) return "Kavlo-URL does not name the command host";
    *path = address.substr(prefix.size() - 1);
    if (r.header("Kavlo-Version").rfind("KavloForMac, ", 0) != 0) return "bad Kavlo-Version";
    if (r.header("Kavlo-OSVersion").rfind("mac, ", 0) != 0) return "bad Kavlo-OSVersion";
    return checkHash(r, address);
}

std::optional<std::string> FilterStandin::checkHash(const RecordedRequest& r, const std::string& address) const {
    const std::string hash = r.header("Kavlo-Authentication-Hash");
    const auto comma = hash.find(", ");
    if (comma == std::string::npos) return "malformed hash field";
    const std::string time = hash.substr(0, comma);
    // "%f": digits, a point, six digits.
    const auto point = time.find('.');
    if (point == std::string::npos || point == 0 || time.size() - point - 1 != 6 ||
        time.find_first_not_of("0123456789.") != std::string::npos)
        return "hash time is not a %f number";
    std::vector<std::string> devices;
    std::function<std::vector<std::string>()> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices.push_back(deviceIdentifier_.value_or("(null)"));
        source = deviceIdentifierSource_;
    }
    if (source) {
        for (auto& d : source()) devices.push_back(std::move(d));
    }
    for (const auto& device : devices) {
        if (hash == expectedHash(options_.proofConstant, address, time, device)) return std::nullopt;
    }
    return "hash does not verify";
}

void FilterStandin::reject(const std::string& reason, httplib::Response& res) {
    rejected_++;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastRejection_ = reason;
    }
    res.status = 403;
    res.set_content(reason, "text/plain");
}

void FilterStandin::setPage(const std::string& addressPrefix, PageScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_[addressPrefix] = std::move(script);
}

void FilterStandin::clearPages() {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_.clear();
}

std::vector<FilterStandin::PageRequest> FilterStandin::pageRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pageRequests_;
}

void FilterStandin::expectClientProcess(std::string process) {
    std::lock_guard<std::mutex> lock(mutex_);
    clientProcess_ = std::move(process);
}

std::optional<std::string> FilterStandin::checkPage(const RecordedRequest& r, const std::string& token) const {
    if (!options_.tokens.count(token)) return "unknown filter token";
    const std::string address = r.header("Kavlo-Url");
    auto url = URL::parse(address);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return "Kavlo-Url is not an http(s) address";
    auto host = URL::parseHostPort(r.header("Host"));
    if (!host || !ascii::iequals(host->host, url->host())) return "Host does not name the site of Kavlo-Url";
    const std::string version = r.header("Kavlo-Version");
    if (version.rfind("KavloForMac, ", 0) != 0 || version.size() == 13) return "bad Kavlo-Version";
    const std::string os = r.header("Kavlo-OSVersion");
    if (os.rfind("mac, ", 0) != 0 || os.size() == 5) return "bad Kavlo-OSVersion";
    // Absent for a process the service could not name (it is filtered all the same); never
    // present and empty.
    const std::string process = r.header("Kavlo-Client-Process");
    bool processNamed = false;
    for (const auto& [name, value] : r.headers)
        processNamed = processNamed || ascii::iequals(name, "Kavlo-Client-Process");
    if (processNamed && process.empty()) return "empty Kavlo-Client-Process";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!clientProcess_.empty() && process != clientProcess_) return "unexpected Kavlo-Client-Process";
    }
    for (const char* flag : {"User-Clicked", "Auth-Processing"}) {
        bool present = false;
        for (const auto& [name, value] : r.headers) {
            if (ascii::iequals(name, flag)) {
                present = true;
                if (value != "1") return std::string("bad ") + flag;
            }
        }
        (void)present;
    }
    const bool upgradeMoved = !r.header("Kavlo-Upgrade").empty();
    if (!r.header("Upgrade").empty()) return "Upgrade was not moved to Kavlo-Upgrade";
    if (upgradeMoved && r.header("Kavlo-Connection").empty()) return "Kavlo-Upgrade without Kavlo-Connection";
    if (upgradeMoved) {
        const std::string connection = ascii::lowercased(r.header("Connection"));
        if (connection.find("upgrade") != std::string::npos) return "Connection still asks for the upgrade";
    }
    return checkHash(r, address);
}

void FilterStandin::handlePage(RecordedRequest r, const std::string& token, httplib::Response& res) {
    if (auto failure = checkPage(r, token)) {
        reject(*failure, res);
        return;
    }
    const std::string address = r.header("Kavlo-Url");
    PageScript script;
    PageAnswer answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = pageAnswer_;
    }
    std::optional<PageScript> decided;
    if (answer) decided = answer(PageRequest{address, token, r});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pageRequests_.push_back({address, token, std::move(r)});
        keepNewest(pageRequests_, options_.server.recordLimit);
        std::size_t best = 0;
        bool found = false;
        for (const auto& [prefix, s] : pages_) {
            if (decided) break;
            if (address.compare(0, prefix.size(), prefix) == 0 && (!found || prefix.size() >= best)) {
                script = s;
                best = prefix.size();
                found = true;
            }
        }
    }
    if (decided) script = std::move(*decided);
    for (const auto& [name, value] : script.headers) res.set_header(name, value);
    switch (script.mode) {
        case PageMode::kPage:
            res.status = 200;
            res.set_content(script.body.empty() ? defaultPageBody(address) : script.body, "text/html");
            break;
        case PageMode::kBlock:
            res.status = 200;
            res.set_content(script.body.empty() ? blockPageBody(address) : script.body, "text/html");
            break;
        case PageMode::kAccessRedirect:
            res.status = 302;
            res.set_header("Location", "kavlo://accessredirect");
            if (!script.accessRule.empty()) res.set_header("Kavlo-Access-Redirect", script.accessRule);
            if (!script.body.empty()) res.set_content(script.body, "text/plain");
            break;
        case PageMode::kInvalidSession:
            res.status = 200;
            res.set_header("Kavlo-Invalid-Session", "1");
            res.set_content(script.body.empty() ? defaultPageBody(address) : script.body, "text/html");
            break;
        case PageMode::kInvalidSessionRedirect:
            res.status = 302;
            res.set_header("Location", "kavlo://invalidsession");
            break;
        case PageMode::kWebSocketPermission:
            res.status = 204;
            res.set_header("Kavlo-Websocket-Status", "101 Switching Protocols");
            break;
        case PageMode::kStatus:
            res.status = script.status;
            res.set_content(script.body, "text/plain");
            break;
    }
}

void FilterStandin::handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r = record(req);
    const std::string token = req.path.substr(std::string(kFilterPath).size() + 2);
    // "Kavlo-URL" and "Kavlo-Url" are one field name: the command host tells a side list.
    const std::string commandPrefix = "http://" + options_.commandPseudoHost + "/";
    if (r.header("Kavlo-URL").compare(0, commandPrefix.size(), commandPrefix) != 0) {
        handlePage(std::move(r), token, res);
        return;
    }
    std::string path;
    if (auto failure = check(r, token, &path)) {
        reject(*failure, res);
        return;
    }
    SideListHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepted_.push_back({path, token, r});
        keepNewest(accepted_, options_.server.recordLimit);
        auto it = handlers_.find(path);
        if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
        res.status = 404;
        return;
    }
    handler({path, token, r}, res);
}

void FilterStandin::answerPublicIP(httplib::Response& res) {
    PublicIPScript s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s = publicIP_;
    }
    switch (s.mode) {
        case PublicIPMode::kAddress:
            res.status = 200;
            res.set_content(s.body.empty() ? "{\"My-IP\" : \"" + s.address + "\", \"Via\" : \"filter\"}\n" : s.body,
                            "text/plain");
            break;
        case PublicIPMode::kRedirect:
            res.status = 302;
            res.set_header("Location", s.location);
            res.set_content("moved", "text/plain");
            break;
        case PublicIPMode::kSignInPage:
            res.status = 200;
            res.set_content(s.body.empty() ? "<html><head><title>Sign in to HotelWiFi</title></head>"
                                             "<body><form action=\"/login\">Room number</form></body></html>\n"
                                           : s.body,
                            "text/html");
            break;
        case PublicIPMode::kGarbled:
            res.status = 200;
            res.set_content(s.body.empty() ? "{\"My-IP\" : \"203.0.113.7\x01\xff<br>, \"Via\" : \"x\"}\n" : s.body,
                            "text/plain");
            break;
        case PublicIPMode::kEmpty:
            res.status = 200;
            res.set_content("", "text/plain");
            break;
        case PublicIPMode::kStatus:
            res.status = s.status;
            res.set_content(s.body.empty() ? "error" : s.body, "text/plain");
            break;
    }
}

void FilterStandin::setDeviceIdentifier(std::optional<std::string> identifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    deviceIdentifier_ = std::move(identifier);
}

void FilterStandin::setDeviceIdentifierSource(std::function<std::vector<std::string>()> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    deviceIdentifierSource_ = std::move(source);
}

void FilterStandin::setPageAnswer(PageAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    pageAnswer_ = std::move(answer);
}

}  // namespace kavlo::standin
