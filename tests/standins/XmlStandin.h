#pragma once

// The maker's XML web service for tests and the demo, over HTTPS on cpp-httplib. Every request
// must be a POST to BASE + "ws/" + API carrying a "qorRequest" envelope whose checksum (HMAC-SHA256
// keyed with the session token, or the placeholder key when the document has no token, over key +
// inner text + client key) verifies; the stand-in checks this with its own envelope and XML code,
// not the client's. Requests that fail a check are answered 400 with status "400" and counted.
//
// With a definitions folder it serves exactly the APIs its lists name, at BASE + "url" + API, and
// refuses a request element the API's input layout does not declare.
//
// Answers: "<qorResponse><String>" + ELEMENTS (as elements, or as their escaped text) +
// "</String><Checksum>HEX</Checksum></qorResponse>": the answer's elements sit directly in
// "String". Built in: "login" (accounts by e-mail and password digest; a session token per
// login), "signup" (a new account and its session), "reset", "logout", session checks ("102" for
// an unknown or expired token), "user/add" and "user/list" (a store of users). Every other API
// answers its scripted elements (setAnswer), else an echo of the request's own elements. Handlers
// replace or break answers.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/standins/HttpStandin.h"

namespace kavlo::standin {

// One element of a request, as the stand-in's own reader saw it.
struct XmlNode {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;  // the character data directly inside, entities decoded
    std::vector<XmlNode> children;

    const XmlNode* child(std::string_view childName) const;
    // A child by a "/"-separated path ("Session/token"); nullptr when absent.
    const XmlNode* at(std::string_view path) const;
    std::string textAt(std::string_view path) const;
    std::string attribute(std::string_view attributeName) const;
    // The element written back as XML, escaped once.
    std::string toXML() const;
};

struct XmlStandinRequest {
    std::string api;  // the path after BASE + "ws/"
    RecordedRequest http;
    std::string innerText;   // the envelope's String content, exactly as received
    std::string checksum;    // as received
    std::string signingKey;  // the key the checksum must be made with
    bool checksumValid = false;
    std::optional<XmlNode> document;  // the "Request" element
    std::string rejection;            // why the request was refused; empty when it passed
};

struct XmlAnswer {
    int httpStatus = 200;
    std::string body;
    std::string contentType = "application/xml";
};

class XmlStandin {
public:
    struct Options {
        HttpStandin::Options server;
        std::string basePath = "/kavlo/";
        std::string clientKey;
        std::string placeholderKey;
        // E-mail to the "currentPassword" the client sends.
        std::map<std::string, std::string> accounts;
        // Answers carry their elements as escaped text inside "String".
        bool stringAsText = false;
        // The APIDefs folder whose lists say which APIs exist and what their requests may hold;
        // empty: any API under BASE + "ws/", any element.
        std::string definitionsFolder;
    };
    using Handler = std::function<XmlAnswer(const XmlStandinRequest&)>;

    explicit XmlStandin(Options options);
    bool start() { return server_.start(); }
    void stop() { server_.stop(); }
    HttpStandin& server() { return server_; }
    // "https://127.0.0.1:PORT/kavlo/": the client's base URL.
    std::string baseURL() const;

    // Replaces the answer of an API (checks still run first; the handler sees checked requests).
    void setHandler(const std::string& api, Handler handler);
    // The elements (after "Status") that answer a checked request of the API from now on; a
    // built-in API that succeeds carries them after its own.
    void setAnswer(const std::string& api, std::string elements, std::string code = "000");
    // Runs for every checked request before it is answered, on the server's thread (a test may
    // hold an answer back there).
    void setRequestHook(std::function<void(const XmlStandinRequest&)> hook);
    // The APIs the definitions name.
    std::set<std::string> apis() const;
    // The next `count` logins are refused with this status code and message.
    void refuseNextLogins(int count, std::string code = "101", std::string message = "Invalid e-mail or password");
    // Successful logins answer "000" without a "Session" element.
    void setLoginWithoutSession(bool on);
    // Every token issued so far stops being accepted.
    void expireSessions();
    void setStringAsText(bool on);

    // Helpers for handlers.
    static std::string escape(std::string_view text);
    static std::string statusXML(const std::string& code, const std::string& message);
    // A full answer body around the elements, signed with `key`.
    std::string answerBody(const std::string& elements, const std::string& key) const;
    XmlAnswer answer(const std::string& elements, const std::string& key) const;

    std::vector<XmlStandinRequest> requests() const;
    std::vector<XmlStandinRequest> requestsFor(const std::string& api) const;
    int rejectedCount() const { return rejected_.load(); }
    std::string lastRejection() const;
    std::set<std::string> liveTokens() const;

    // The stand-in's own reader of the request document ("\n<Request>...</Request>\n").
    static std::optional<XmlNode> parseDocument(std::string_view text, std::string* error);

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    XmlStandinRequest check(const RecordedRequest& r) const;
    XmlAnswer builtIn(const XmlStandinRequest& r);
    static std::string sessionAnswer(const std::string& token, const XmlNode& doc, const std::string& email);
    void loadDefinitions();
    // The scripted elements a built-in answer that succeeded carries after its own.
    std::string scriptedExtra(const std::string& api) const;

    struct ApiDef {
        std::string url;
        std::set<std::string> inputKeys;
        bool mapped = false;  // a mapping renames elements: no element check
    };

    Options options_;
    HttpStandin server_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::function<void(const XmlStandinRequest&)> hook_;
    std::map<std::string, ApiDef> defs_;                                   // read once, at creation
    std::map<std::string, std::pair<std::string, std::string>> scripted_;  // API to code, elements
    int refuseLogins_ = 0;
    std::string refuseCode_;
    std::string refuseMessage_;
    bool loginWithoutSession_ = false;
    std::map<std::string, std::string> tokens_;  // token to e-mail
    std::vector<XmlNode> users_;                 // stored by "user/add"
    std::vector<XmlStandinRequest> requests_;
    std::string lastRejection_;
    std::atomic<int> rejected_{0};
};

}  // namespace kavlo::standin
