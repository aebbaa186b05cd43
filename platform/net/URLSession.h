#pragma once

// HTTP(S) requests on libcurl. Each session runs one libcurl multi handle on its own thread;
// requests may be started and cancelled from any thread, and each completes exactly once on the
// executor its caller names.
//
// Always on, whatever the request says: peer and host-name verification, TLS 1.2 or newer, no
// proxy from the environment, no netrc, no cookies, only http and https.
//
// Errors are in NSURLErrorDomain: -1000 bad URL (also a method or header that cannot be sent),
// -1002 scheme not allowed, -1001 timed out, -1003 host not found, -1004 cannot connect, -1009
// no route (ENETUNREACH), -1005 connection lost, -1011 an answer that is not HTTP or has too many
// fields, -1103 body over the cap, -1200 other TLS failures, -1201 certificate out of date,
// -1202 certificate not trusted: "untrusted-chain" or "host-mismatch" under
// kURLErrorCertificateFailureKey (with the failure reason telling them apart too), -1206 the
// server asked for a client certificate the session has not got, -1007 redirect cap, -999
// cancelled. libcurl's own text is under kURLErrorCurlMessageKey.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/Error.h"
#include "platform/dispatch/Executor.h"

namespace kavlo {

namespace urlerror {
// Used when a redirect chain is longer than the request allows.
inline constexpr int kHTTPTooManyRedirects = -1007;
}  // namespace urlerror

// User-info keys a URLSession error carries besides the description.
inline constexpr const char* kURLErrorFailingURLStringKey = "NSErrorFailingURLStringKey";
inline constexpr const char* kURLErrorCurlCodeKey = "KavloCurlCode";        // integer CURLcode
inline constexpr const char* kURLErrorCurlMessageKey = "KavloCurlMessage";  // libcurl's text
// Certificate failures: the X509_V_ERR_* code, and "untrusted-chain", "host-mismatch" or
// "bad-date" as the reason.
inline constexpr const char* kURLErrorVerifyResultKey = "KavloTLSVerifyResult";
inline constexpr const char* kURLErrorCertificateFailureKey = "KavloTLSCertificateFailure";

// Header fields in the order they were given or received, names as written.
class HTTPHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HTTPHeaders() = default;
    HTTPHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // Replaces every field of that name (any case) with one, at the first one's place.
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);

    // The first field of that name, compared without regard to case.
    const std::string* value(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    bool contains(std::string_view name) const { return value(name) != nullptr; }

    const std::vector<Field>& fields() const { return fields_; }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

struct URLResponse {
    long statusCode = 0;
    HTTPHeaders headers;  // of the final answer only (not of 1xx or earlier redirects)
    std::string body;     // as received (no content decoding)
    std::string url;      // the URL that gave this answer, after any followed redirect
};

struct URLRequest;

// Asked once per 3xx answer that names a Location, on the completion executor. `proposed` is the
// next request as a browser would send it (303, and 301/302 after a POST, become a GET without
// body; credentials and cookies are dropped when the origin changes). Return it (changed or not)
// to follow, or nullopt to stop: the task then completes with the 3xx answer itself.
using URLRedirectHandler =
    std::function<std::optional<URLRequest>(const URLResponse& redirect, const URLRequest& proposed)>;

struct URLRequest {
    std::string method = "GET";  // sent in upper case
    std::string url;
    HTTPHeaders headers;  // sent in this order after libcurl's Host
    std::string body;
    double connectTimeout = 30.0;  // seconds
    double timeout = 60.0;         // seconds for the whole task, redirects included
    // Largest body accepted; past it the transfer is aborted with -1103. Unset: the session's.
    std::optional<std::uint64_t> maxResponseSize;
    // Lower-case schemes this request may use, also for redirects; only http and https ever are.
    std::vector<std::string> allowedSchemes{"http", "https"};
    // Unset: 3xx answers complete as they are.
    URLRedirectHandler redirectHandler;
    int maxRedirects = 10;
};

// A client certificate for servers that ask for one. The password is a secret: never logged.
struct URLClientIdentity {
    std::string certificateFile;  // PEM, or PKCS#12 when type is "P12"
    std::string keyFile;          // PEM key (unused for P12)
    std::string type = "PEM";
    std::string password;  // of the key or the PKCS#12 file
};

struct URLSessionConfig {
    std::string name = "URLSession";  // the thread's name (15 characters shown)
    // Trust: the system bundle plus these extra anchors (PEM), loaded once when the session is
    // made. An unreadable file is logged and adds nothing.
    std::string extraCAFile;
    bool useSystemTrust = true;
    std::string systemCABundle;  // empty: libcurl's built-in bundle path
    std::optional<URLClientIdentity> clientIdentity;
    std::string proxy;  // empty: direct, whatever the environment says
    std::uint64_t maxResponseSize = 16 * 1024 * 1024;
    std::size_t maxHeaderFields = 256;
};

// Exactly one of `response` and `error` is set.
using URLCompletion = std::function<void(std::optional<URLResponse> response, OptError error)>;

class URLSessionTask {
public:
    virtual ~URLSessionTask() = default;
    // Completes the task with -999 unless it has completed already. Any thread.
    virtual void cancel() = 0;
    virtual std::uint64_t identifier() const = 0;
};
using URLSessionTaskPtr = std::shared_ptr<URLSessionTask>;

class URLSession {
public:
    explicit URLSession(URLSessionConfig config = {});
    // Completes what is still running with -999 and stops the thread. Not from a completion of
    // this session run on its own thread (there is none: completions run on their executors).
    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    // The process's session (system trust plus whatever configureShared set). Lives until exit.
    static std::shared_ptr<URLSession> shared();
    // Sets up the shared session (at start-up, before the first request: a replaced session
    // ends, and cancels what it still runs, once its last holder lets go).
    static void configureShared(URLSessionConfig config);

    // Starts a request. The completion runs on `executor` (on the session's thread when null,
    // where it must not block). A refused request (bad URL, scheme not allowed, a header or
    // method that cannot go on the wire) completes without any I/O.
    URLSessionTaskPtr start(URLRequest request, ExecutorPtr executor, URLCompletion completion);

    const URLSessionConfig& config() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// What the session decides about a request and a redirect without any I/O.
namespace urlsession {

// The next request after an answer of `status` whose Location libcurl resolved to `location`
// against `current`'s URL, as the redirect handler is offered it; none when the answer is no
// redirect (301, 302, 303, 307, 308) or names no Location.
std::optional<URLRequest> redirectedRequest(const URLRequest& current, long status, const char* location);
// Refuses a request that cannot go out (see `URLSession::start`); on success `protocols` is the
// list of schemes libcurl may use, and the method is in upper case.
OptError checkRequest(URLRequest& request, std::string& protocols);
// The URL without credentials, query or fragment, as logs and errors show it.
std::string redactedURL(const std::string& url);

}  // namespace urlsession

}  // namespace kavlo
