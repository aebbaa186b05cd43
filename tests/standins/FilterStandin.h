#pragma once

// The filter server for tests and the demo. Every request goes to "/kavlo2/filter.php/0TOKEN".
//
// Side lists: "Kavlo-URL" names "http://PSEUDO-HOST/PATH". Every such request must carry a known
// token, the version fields and a valid authentication hash (SHA-256 over "CONSTANT, ADDRESS,
// TIME, DEVICE" joined by ", ", sent as "TIME, BASE64"); a request that fails a check is
// answered 403 and counted. Paths are answered by scripted handlers: "/getpublicip" has its own
// script; further side lists ("/getappcontrollist", "/getsniwhitelist") are added with
// sideList().
//
// Filtered pages: "Kavlo-Url" names the site's address. Such a request (any method) must carry a
// known token, a Host field naming the site of "Kavlo-Url", both version fields, the client
// process, the hash over "Kavlo-Url", "1" in the optional "User-Clicked" and "Auth-Processing",
// and for a WebSocket upgrade "Kavlo-Connection" and "Kavlo-Upgrade" in place of Connection and
// Upgrade; failures are answered 403 and counted as above. It is answered from scripted state
// by address prefix: the page itself, a block page, an access redirect with its rule, an
// invalid session, a WebSocket permission. Broken answers come from a RawStandin (see
// OriginStandin.h) put in the filter address's place.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/standins/HttpStandin.h"

namespace kavlo::standin {

class FilterStandin {
public:
    static constexpr const char* kFilterPath = "/kavlo2/filter.php";

    struct Options {
        HttpStandin::Options server = HttpStandin::plain();
        std::string proofConstant;  // 16 characters
        std::string commandPseudoHost;
        // The device identifier the hash must carry; unset: none, hashed as "(null)".
        std::optional<std::string> deviceIdentifier;
        std::set<std::string> tokens;  // filter tokens accepted after "/0"
    };

    // What "/getpublicip" answers.
    enum class PublicIPMode {
        kAddress,     // 200 {"My-IP" : "ADDRESS", "Via" : "filter"}
        kRedirect,    // 302 to `location`
        kSignInPage,  // 200 with an HTML sign-in page (what a captive portal returns)
        kGarbled,     // 200 with the field but no dotted quad in it
        kStatus,      // `status` with a short body
        kEmpty,       // 200 without a body
    };
    struct PublicIPScript {
        PublicIPMode mode = PublicIPMode::kAddress;
        std::string address = "203.0.113.7";
        std::string location;
        int status = 500;
        std::string body;  // replaces the mode's body when set
    };

    // A checked side-list request: the path its "Kavlo-URL" names, and the token.
    struct SideListRequest {
        std::string path;
        std::string token;
        RecordedRequest request;
    };
    using SideListHandler = std::function<void(const SideListRequest&, httplib::Response&)>;

    // What a filtered page request is answered with.
    enum class PageMode {
        kPage,                    // 200 with `body` (default "filtered page ADDRESS")
        kBlock,                   // 200 with the block page (`body` when set)
        kAccessRedirect,          // 302 to kavlo://accessredirect, with `accessRule` when set
        kInvalidSession,          // the page, with "Kavlo-Invalid-Session: 1"
        kInvalidSessionRedirect,  // 302 to kavlo://invalidsession
        kWebSocketPermission,     // 204 with "Kavlo-Websocket-Status: 101 Switching Protocols"
        kStatus,                  // `status` with `body`
    };
    struct PageScript {
        PageScript(PageMode m = PageMode::kPage, std::string b = {}) : mode(m), body(std::move(b)) {}
        PageMode mode = PageMode::kPage;
        std::string body;        // kAccessRedirect: a body it should not have, when set
        std::string accessRule;  // the "Kavlo-Access-Redirect" value ("max-age=60,match=...")
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
    };
    // A checked page request: the address it asks for, and the token.
    struct PageRequest {
        std::string address;
        std::string token;
        RecordedRequest request;
    };

    explicit FilterStandin(Options options);
    bool start() { return server_.start(); }
    void stop() { server_.stop(); }

    HttpStandin& server() { return server_; }
    // The filter address for the host settings: "127.0.0.1:PORT".
    std::string hostPort() const;
    // "http(s)://127.0.0.1:PORT/kavlo2/filter.php".
    std::string filterURL() const;

    void setPublicIP(PublicIPScript script);
    // Page requests whose address starts with `addressPrefix` get `script` (the longest prefix
    // wins); the others get the page.
    void setPage(const std::string& addressPrefix, PageScript script);
    void clearPages();
    std::vector<PageRequest> pageRequests() const;
    static std::string defaultPageBody(const std::string& address) { return "filtered page " + address; }
    static std::string blockPageBody(const std::string& address) {
        return "<html><body>Blocked by the filter: " + address + "</body></html>";
    }
    // Replaces the device identifier the hash must carry (a device registered during the test).
    void setDeviceIdentifier(std::optional<std::string> identifier);
    // Further identifiers a hash may carry, asked for at each check (the devices a REST stand-in
    // registered while it runs).
    void setDeviceIdentifierSource(std::function<std::vector<std::string>()> source);
    // Decides the answer of each checked page request before the address prefixes do; none:
    // the prefixes decide.
    using PageAnswer = std::function<std::optional<PageScript>(const PageRequest&)>;
    void setPageAnswer(PageAnswer answer);
    // The client process every page request must name; empty: any.
    void expectClientProcess(std::string process);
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
    void handlePage(RecordedRequest r, const std::string& token, httplib::Response& res);
    std::optional<std::string> checkPage(const RecordedRequest& r, const std::string& token) const;
    std::optional<std::string> checkHash(const RecordedRequest& r, const std::string& address) const;
    void reject(const std::string& reason, httplib::Response& res);
    std::optional<std::string> check(const RecordedRequest& r, const std::string& token, std::string* path) const;
    void answerPublicIP(httplib::Response& res);

    const Options options_;
    HttpStandin server_;
    mutable std::mutex mutex_;
    PublicIPScript publicIP_;
    std::map<std::string, SideListHandler> handlers_;
    std::vector<SideListRequest> accepted_;
    std::map<std::string, PageScript> pages_;
    std::vector<PageRequest> pageRequests_;
    std::string clientProcess_;
    std::optional<std::string> deviceIdentifier_;
    std::function<std::vector<std::string>()> deviceIdentifierSource_;
    PageAnswer pageAnswer_;
    std::string lastRejection_;
    std::atomic<int> rejected_{0};
};

}  // namespace kavlo::standin
