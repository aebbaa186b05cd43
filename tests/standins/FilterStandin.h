#pragma once

// The filter server's side-list endpoints for tests and the demo: requests to
// "/kavlo2/filter.php/0TOKEN" whose "Kavlo-URL" names "http://PSEUDO-HOST/PATH". Every such
// request must carry a known token, the version fields and a valid authentication hash
// (SHA-256 over "CONSTANT, ADDRESS, TIME, DEVICE" joined by ", ", sent as "TIME, BASE64");
// a request that fails a check is answered 403 and counted. Paths are answered by scripted
// handlers: "/getpublicip" has its own script; further side lists ("/getappcontrollist",
// "/getsniwhitelist") are added with sideList().

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/standins/HttpStandin.h"

namespace kavlo::standin {

class FilterStandin {
public:
    static constexpr const char* kFilterPath = "/kavlo2/filter.php";

    struct Options {
        HttpStandin::Options server = HttpStandin::plain();
        std::string proofConstant;        // 16 characters
        std::string commandPseudoHost;
        // The device identifier the hash must carry; unset: none, hashed as "(null)".
        std::optional<std::string> deviceIdentifier;
        std::set<std::string> tokens;     // filter tokens accepted after "/0"
    };

    // What "/getpublicip" answers.
    enum class PublicIPMode {
        kAddress,          // 200 {"My-IP" : "ADDRESS", "Via" : "filter"}
        kRedirect,         // 302 to `location`
        kSignInPage,       // 200 with an HTML sign-in page (what a captive portal returns)
        kGarbled,          // 200 with the field but no dotted quad in it
        kStatus,           // `status` with a short body
        kEmpty,            // 200 without a body
    };
    struct PublicIPScript {
        PublicIPMode mode = PublicIPMode::kAddress;
        std::string address = "203.0.113.7";
        std::string location;
        int status = 500;
        std::string body;   // replaces the mode's body when set
    };

    // A checked side-list request: the path its "Kavlo-URL" names, and the token.
    struct SideListRequest {
        std::string path;
        std::string token;
        RecordedRequest request;
    };
    using SideListHandler = std::function<void(const SideListRequest&, httplib::Response&)>;

    explicit FilterStandin(Options options);
    bool start() { return server_.start(); }
    void stop() { server_.stop(); }

    HttpStandin& server() { return server_; }
    // The filter address for the host settings: "127.0.0.1:PORT".
    std::string hostPort() const;
    // "http(s)://127.0.0.1:PORT/kavlo2/filter.php".
    std::string filterURL() const;

    void setPublicIP(PublicIPScript script);
    void sideList(const std::string& path, SideListHandler handler);
    // Delays every answer (a slow server).
    void setDelay(std::chrono::milliseconds delay) { server_.setDelay(delay); }

    // Requests that passed the checks, and how many failed them (with the last reason).
    std::vector<SideListRequest> accepted() const;
    int rejectedCount() const { return rejected_.load(); }
    std::string lastRejection() const;

    // The hash a well-behaved client sends for `address` at `time` ("%f" text).
    static std::string expectedHash(const std::string& constant, const std::string& address, const std::string& time,
                                    const std::string& device);

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    std::optional<std::string> check(const RecordedRequest& r, const std::string& token, std::string* path) const;
    void answerPublicIP(httplib::Response& res);

    const Options options_;
    HttpStandin server_;
    mutable std::mutex mutex_;
    PublicIPScript publicIP_;
    std::map<std::string, SideListHandler> handlers_;
    std::vector<SideListRequest> accepted_;
    std::string lastRejection_;
    std::atomic<int> rejected_{0};
};

}  // namespace kavlo::standin
