#pragma once

// The maker's REST server for tests and the demo, on HttpStandin (HTTPS from the test CA).
// Every request under the prefix is checked with this file's own code before it is answered:
// method POST, the JSON content type, the envelope {"qorRequest":{"String":{"Request":{...}},
// "Checksum":C}} with every "/" written "\/", the blocks of its kind (login, sessionless or
// session), the token (the login placeholder; the one-time sessionless token over e-mail,
// sessionless token and time; a live session), and C = HMAC-SHA256 keyed with the token over
// token + T + client key, T being the raw "String" text with its "\/" read as "/". A request
// that fails a check is answered 400 with code "901" and counted.
//
// Sessions expire on the stand-in's clock after `sessionLifetime` seconds without use; a
// request on an unknown or expired session is answered "100". Scripts make a path answer a
// status code, an HTTP error, garbage, a body of the test's, or stall until released.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/base/Value.h"
#include "tests/standins/HttpStandin.h"

namespace kavlo::standin {

class RestStandin {
public:
    struct Options {
        HttpStandin::Options server;
        std::string prefix = "/api/v2/";   // the base URL's path
        // Secrets of the deployment under test.
        std::string clientKey;
        std::string loginToken;
        std::string sessionlessToken;
        double sessionLifetime = 840;
        // How far a sessionless time stamp may stray from the stand-in's clock.
        double sessionlessWindow = 300;
        ClockPtr clock;                                 // null: the system clock
        std::map<std::string, std::string> accounts;   // e-mail to password
    };

    enum class Answer {
        normal,   // what the server would answer
        code,     // 200 with {"qorResponse":{"status":{"code":CODE}}}
        status,   // `httpStatus` with `body`
        body,     // 200 with `body` as JSON
        garbage,  // 200 with bytes that are not JSON
        stall,    // no answer until releaseStalls() (or stop), then the normal one
    };
    struct Script {
        Answer answer = Answer::normal;
        std::string code = {};
        int httpStatus = 500;
        std::string body = {};
        int times = -1;   // requests it answers; -1: every one
    };

    // One request as it arrived, with what the checks found.
    struct Received {
        std::string apiPath;
        std::string method;
        std::string wireBody;
        std::string signedText;
        std::string checksum;
        std::string token;
        Value request;          // the "Request" object
        bool accepted = false;  // passed the envelope checks
        std::string rejection;
        std::string answerCode; // the code it was answered with
    };

    explicit RestStandin(Options options);
    ~RestStandin();
    RestStandin(const RestStandin&) = delete;
    RestStandin& operator=(const RestStandin&) = delete;

    bool start();
    // Releases stalled answers, then stops serving.
    void stop();

    // "https://127.0.0.1:PORT/api/v2/": the base URL for set-up.
    std::string baseURL() const;
    HttpStandin& server() { return server_; }

    void script(const std::string& apiPath, Script script);
    void clearScripts();
    void setPassword(const std::string& email, const std::string& password);
    // Every session ends: the next request on one is answered "100".
    void expireSessions();
    std::set<std::string> liveSessionTokens() const;

    std::vector<Received> received() const;
    std::vector<Received> received(std::string_view apiPath) const;
    std::size_t receivedCount() const;
    int rejectedCount() const;
    std::string lastRejection() const;
    // Waits until `count` requests have arrived in all (or `apiPath` ones when given).
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20),
                         std::string_view apiPath = {}) const;

    void releaseStalls();
    std::size_t stalledCount() const;

    // The raw text of the envelope's "String" value with each "\/" read as "/"; none (and
    // `problem` set) when the envelope cannot be found or a "/" inside it is not escaped.
    static std::optional<std::string> signedText(std::string_view wireBody, std::string* problem = nullptr);
    static std::string checksum(std::string_view token, std::string_view signedText, std::string_view clientKey);
    // The one-time token of a sessionless request.
    static std::string sessionlessToken(std::string_view email, std::string_view sharedToken, std::int64_t seconds);

private:
    enum class Kind { login, sessionless, session };
    static Kind kindOf(std::string_view apiPath);

    void handle(const httplib::Request& req, httplib::Response& res);
    // Empty when the request passes; otherwise why not.
    std::string check(Received& r, Kind kind) const;
    void answerNormally(const Received& r, Kind kind, httplib::Response& res, std::string* code);
    double now() const;
    std::string newToken() const;

    Options options_;
    HttpStandin server_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::uint64_t releaseGeneration_ = 0;
    std::size_t stalled_ = 0;
    std::map<std::string, Script> scripts_;
    std::map<std::string, std::string> accounts_;
    std::map<std::string, double> sessions_;   // token to last use
    std::vector<Received> received_;
    int rejected_ = 0;
    std::string lastRejection_;
};

}  // namespace kavlo::standin
