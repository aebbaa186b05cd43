#pragma once

// The maker's REST server for tests and the demo, on HttpStandin (HTTPS from the test CA).
// Every request under the prefix is checked with this file's own code before it is answered:
// the path is one the server serves (RestStandinPaths), with that path's method, the JSON
// content type, the envelope {"qorRequest":{"String":{"Request":{...}},"Checksum":C}} with
// every "/" written "\/", the blocks of the path's kind (login, sessionless or session), the
// token (the login placeholder; the one-time sessionless token over e-mail, sessionless token
// and time; a live session), C = HMAC-SHA256 keyed with the token over token + T + client key
// (T being the raw "String" text with its "\/" read as "/"), and the request's members against
// the path's. A request that fails a check is answered 400 with code "901" and counted.
//
// Answers come from scripted state: accounts with their children (filter tokens, exempted
// networks, screen-time allowances, dashboard address, usage answer), the account's dashboard
// summary, and devices. Sessions expire on the stand-in's clock after `sessionLifetime`
// seconds without use; a request on an unknown or expired session is answered "100". Scripts
// make a path answer a status code, an HTTP error, garbage, a body of the test's, or stall
// (no answer) until released.
//
//   RestStandin rest(options);
//   rest.addAccount({.email = "p@example.com", .password = hash, .uuid = "acct-1"});
//   rest.addChild("p@example.com", {.uuid = "kid-1", .name = "Ada", .filterToken = "ft-1"});
//   rest.addDevice({.uuid = "dev-1", .profileHash = "ph", .mdmProfileUrl = "https://mdm/p"});
//   rest.script("device/mdm-profile", {.answer = RestStandin::Answer::garbage, .times = 1});

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Value.h"
#include "platform/dispatch/Clock.h"
#include "tests/standins/HttpStandin.h"
#include "tests/standins/RestStandinPaths.h"

namespace kavlo::standin {

class RestStandin {
public:
    struct Network {
        std::string address = {};
        std::string mask = {};
    };
    // A child of an account. Optional texts are sent as JSON null when absent.
    struct Child {
        std::string uuid = {};
        std::optional<std::string> name = {};
        Value age = {};  // as sent: a number, a text or null
        std::optional<std::string> gender = {};
        std::optional<std::string> thumbnail = {};
        std::optional<std::string> sorvelId = {};
        std::optional<std::string> kavloUserId = {};
        std::optional<std::string> filterLevelId = {};
        std::optional<std::string> filterToken = {};
        std::vector<Network> networks = {};
        // "screentime_summary" of the screen-time summary: {"freetimes", "schedules",
        // "vacation_mode"}; null: the child is left out of that answer.
        Value allowances = {};
        std::optional<std::string> dashboardUrl = {};
        // "screentime_usage" of a usage upload's answer; null: left out.
        Value usageAnswer = {};
    };
    struct Account {
        std::string email = {};
        std::string password = {};
        std::string uuid = {};
        std::optional<std::string> name = {};
        std::optional<std::string> thumbnail = {};
        std::vector<Child> children = {};
        // "summary" of the dashboard summary; null: left out.
        Value dashboardSummary = {};
    };
    struct Device {
        std::string uuid = {};
        std::string udid = {};
        std::string profileHash = {};
        std::string name = {};
        std::string platform = "macos";
        std::string accountUuid = {};
        std::string status = "1";
        std::string isSupervised = "0";
        std::string pushToken = {};
        std::optional<std::string> mdmProfileUrl = {};
    };

    struct Options {
        HttpStandin::Options server;
        std::string prefix = "/api/v2/";  // the base URL's path
        // Secrets of the deployment under test.
        std::string clientKey;
        std::string loginToken;
        std::string sessionlessToken;
        double sessionLifetime = 840;
        // How far a sessionless time stamp may stray from the stand-in's clock.
        double sessionlessWindow = 300;
        ClockPtr clock;                               // null: the system clock
        std::map<std::string, std::string> accounts;  // e-mail to password: accounts without children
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
        int times = -1;  // requests it answers; -1: every one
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
        std::string answerCode;  // the code it was answered with
        std::string account;     // the e-mail of the account it was made for, when known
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
    // Scripted state. An account is found by e-mail, a child by its uuid under any account, a
    // device by uuid or profile hash. Adding one with a key that exists replaces it.
    void addAccount(Account account);
    void setPassword(const std::string& email, const std::string& password);
    // False when there is no such account.
    bool addChild(const std::string& email, Child child);
    bool updateChild(const std::string& uuid, const std::function<void(Child&)>& change);
    bool setDashboardSummary(const std::string& email, Value summary);
    void addDevice(Device device);
    // The enrolment-profile address answered to a device the server has no record of yet (the
    // first sign-in of a computer); none: such a device is answered "301".
    void setEnrolmentProfileURL(std::optional<std::string> url);
    // The status text the device-info call answers ("1", "inactive", "deleted"); false when
    // there is no such device.
    bool setDeviceStatus(const std::string& uuidOrProfileHash, std::string status);
    // Every registered device, in registration order.
    std::vector<Device> devices() const;
    std::optional<Account> account(const std::string& email) const;
    std::optional<Device> device(const std::string& uuidOrProfileHash) const;
    // The "grace_time" objects of every grace-time request, in arrival order.
    std::vector<Value> graceTimeRequests() const;
    // The paths the server serves.
    static std::vector<std::string> servedPaths();
    // Every session ends: the next request on one is answered "100".
    void expireSessions();
    std::set<std::string> liveSessionTokens() const;

    std::vector<Received> received() const;
    std::vector<Received> received(std::string_view apiPath) const;
    std::size_t receivedCount() const;
    int rejectedCount() const;
    std::string lastRejection() const;
    // For tests that make refusals on purpose: the count starts again from 0.
    void forgetRejections();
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
    struct SessionState {
        double lastUse = 0;
        std::string email;
    };

    void handle(const httplib::Request& req, httplib::Response& res);
    // Empty when the request passes; otherwise why not.
    std::string check(Received& r, const RestPathRow* row) const;
    void answerNormally(Received& r, const RestPathRow& row, httplib::Response& res);
    // Under the lock: the answer's members and code for a request on `email`'s account.
    std::string answerFromState(const Received& r, const std::string& email, Dictionary& members);
    Account* findAccountLocked(const std::string& email);
    Child* findChildLocked(const std::string& uuid);
    Device* findDeviceLocked(const std::string& uuidOrProfileHash);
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
    std::map<std::string, Account> accounts_;  // by e-mail
    std::vector<Device> devices_;
    std::optional<std::string> enrolmentProfileUrl_;
    std::vector<Value> graceTimeRequests_;
    std::map<std::string, SessionState> sessions_;  // by token
    std::vector<Received> received_;
    int rejected_ = 0;
    std::string lastRejection_;
};

}  // namespace kavlo::standin
