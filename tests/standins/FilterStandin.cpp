#include "tests/standins/FilterStandin.h"

#include <utility>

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

FilterStandin::FilterStandin(Options options) : options_(std::move(options)), server_(options_.server) {
    server_.route("GET", std::string(kFilterPath) + "/0*",
                  [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    handlers_["/getpublicip"] = [this](const SideListRequest& r, httplib::Response& res) {
        if (r.request.header("Kavlo-myip") != "1") {
            res.status = 400;
            res.set_content("missing Kavlo-myip", "text/plain");
            return;
        }
        answerPublicIP(res);
    };
}

std::string FilterStandin::hostPort() const { return "127.0.0.1:" + std::to_string(server_.port()); }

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
    const std::string hash = r.header("Kavlo-Authentication-Hash");
    const auto comma = hash.find(", ");
    if (comma == std::string::npos) return "malformed hash field";
    const std::string time = hash.substr(0, comma);
    if (options_.deviceIdentifier) {
        if (hash != expectedHash(options_.proofConstant, address, time, *options_.deviceIdentifier))
            return "hash does not verify";
    } else if (hash != expectedHash(options_.proofConstant, address, time, "(null)")) {
        return "hash does not verify";
    }
    return std::nullopt;
}

void FilterStandin::handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r = record(req);
    const std::string token = req.path.substr(std::string(kFilterPath).size() + 2);
    std::string path;
    if (auto failure = check(r, token, &path)) {
        rejected_++;
        std::lock_guard<std::mutex> lock(mutex_);
        lastRejection_ = *failure;
        res.status = 403;
        res.set_content(*failure, "text/plain");
        return;
    }
    SideListHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepted_.push_back({path, token, r});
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

}  // namespace kavlo::standin
