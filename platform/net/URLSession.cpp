#include "platform/net/URLSession.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/base/AsciiText.h"
#include "platform/base/Mutex.h"
#include "platform/log/Log.h"

namespace kavlo {

namespace {

// RFC 9110 token characters: what a method or a field name may be made of.
bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!ascii::isAlnum(c) && (c == '\0' || !std::strchr("!#$%&'*+-.^_`|~", c))) return false;
    }
    return true;
}

bool isFieldValue(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Blanks before, blanks and the line break after.
std::string_view trimmed(std::string_view s) {
    return ascii::trimTrailing(ascii::trimLeading(s, ascii::kSpacesAndTabs), " \t\r\n");
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A parsed URL; parts are empty when absent.
struct URLParts {
    bool valid = false;
    std::string scheme, host, port, path;
};

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u, part, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
}

URLParts parseURL(const std::string& url) {
    URLParts parts;
    CURLU* u = curl_url();
    if (!u) return parts;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        parts.valid = true;
        parts.scheme = ascii::lowercased(urlPart(u, CURLUPART_SCHEME));
        parts.host = ascii::lowercased(urlPart(u, CURLUPART_HOST));
        parts.port = urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
        parts.path = urlPart(u, CURLUPART_PATH);
    }
    curl_url_cleanup(u);
    return parts;
}

// The URL without credentials, query or fragment: what logs and errors may show.
std::string redactedURL(const std::string& url) {
    URLParts p = parseURL(url);
    if (!p.valid) return "(unparsable URL)";
    std::string out = p.scheme + "://" + p.host;
    if (!p.port.empty()) out += ":" + p.port;
    return out + p.path;
}

bool isRedirect(long status, const char* location) {
    return location && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

bool sameOrigin(const std::string& a, const std::string& b) {
    URLParts x = parseURL(a), y = parseURL(b);
    return x.valid && y.valid && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

Error makeError(int code, std::string description, const std::string& url, std::string reason = {}) {
    Error e = Error::make(kURLErrorDomain, code, std::move(description));
    if (!url.empty()) e.userInfo[kURLErrorFailingURLStringKey] = Value(redactedURL(url));
    if (!reason.empty()) e.userInfo[kLocalizedFailureReasonKey] = Value(std::move(reason));
    return e;
}

Error cancelledError(const std::string& url) { return makeError(urlerror::kCancelled, "cancelled", url); }

std::string text(const Value& v) { return v.asString() ? *v.asString() : std::string(); }

bool mentionsCertificateRequired(const std::string& text) {
    return text.find("certificate required") != std::string::npos;
}

}  // namespace

// ---- HTTPHeaders ----------------------------------------------------------------------------

void HTTPHeaders::set(std::string_view name, std::string value) {
    auto first =
        std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return ascii::iequals(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::string(name), std::move(value));
        return;
    }
    first->second = std::move(value);
    fields_.erase(
        std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return ascii::iequals(f.first, name); }),
        fields_.end());
}

void HTTPHeaders::remove(std::string_view name) {
    fields_.erase(
        std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return ascii::iequals(f.first, name); }),
        fields_.end());
}

const std::string* HTTPHeaders::value(std::string_view name) const {
    for (const auto& f : fields_) {
        if (ascii::iequals(f.first, name)) return &f.second;
    }
    return nullptr;
}

std::vector<std::string> HTTPHeaders::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& f : fields_) {
        if (ascii::iequals(f.first, name)) out.push_back(f.second);
    }
    return out;
}

// ---- the session ----------------------------------------------------------------------------

namespace {

struct Transfer {
    std::uint64_t id = 0;
    URLRequest request;  // the current hop's
    std::string allowedProtocols;
    ExecutorPtr executor;
    URLCompletion completion;
    std::chrono::steady_clock::time_point deadline;
    int redirects = 0;

    // Per hop, touched by libcurl's callbacks on the session thread.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::uint64_t maxBody = 0;
    std::size_t maxHeaderFields = 0;
    std::string body;
    std::vector<HTTPHeaders::Field> fields;
    bool inHeaderBlock = false;
    bool tooLarge = false;
    bool tooManyHeaders = false;
    X509_STORE* trust = nullptr;
    // Set when the server asked for a client certificate and there was none to give: a TLS 1.3
    // server then drops the connection after the handshake, which would look like a lost one.
    std::shared_ptr<std::atomic<bool>> certificateAsked;
};

// Checks what can be checked before any I/O; the scheme list it returns goes to libcurl.
OptError validate(URLRequest& request, std::string& protocols) {
    for (char& c : request.method) c = ascii::toUpper(c);
    if (!isToken(request.method)) {
        return makeError(urlerror::kBadURL, "bad URL", request.url, "the method is not a valid token");
    }
    for (const auto& [name, value] : request.headers.fields()) {
        if (!isToken(name) || !isFieldValue(value)) {
            return makeError(urlerror::kBadURL, "bad URL", request.url, "a header field cannot be sent as given");
        }
    }
    URLParts parts = parseURL(request.url);
    if (!parts.valid || parts.scheme.empty()) return makeError(urlerror::kBadURL, "bad URL", request.url);
    bool http = false, https = false;
    for (const std::string& s : request.allowedSchemes) {
        std::string scheme = ascii::lowercased(s);
        http = http || scheme == "http";
        https = https || scheme == "https";
    }
    protocols = http && https ? "http,https" : http ? "http" : https ? "https" : "";
    const bool allowed = (parts.scheme == "http" && http) || (parts.scheme == "https" && https);
    if (!allowed) {
        return makeError(urlerror::kUnsupportedURL, "unsupported URL", request.url,
                         "the scheme \"" + parts.scheme + "\" is not allowed");
    }
    if (parts.host.empty()) return makeError(urlerror::kBadURL, "bad URL", request.url, "the URL names no host");
    return std::nullopt;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after a 1xx, or a proxy's CONNECT reply): only the last one counts.
        t->fields.clear();
        t->inHeaderBlock = true;
        return n;
    }
    std::string_view content = trimmed(line);
    if (content.empty()) {
        t->inHeaderBlock = false;
        return n;
    }
    if (!t->inHeaderBlock) return n;  // trailers
    if ((line.front() == ' ' || line.front() == '\t') && !t->fields.empty()) {
        // A folded line continues the previous field.
        t->fields.back().second += " ";
        t->fields.back().second += content;
        return n;
    }
    if (t->fields.size() >= t->maxHeaderFields) {
        t->tooManyHeaders = true;
        return 0;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return n;  // libcurl has passed it; nothing to keep
    t->fields.emplace_back(std::string(trimmed(content.substr(0, colon))),
                           std::string(trimmed(content.substr(colon + 1))));
    return n;
}

using AskedFlag = std::shared_ptr<std::atomic<bool>>;

void freeAskedFlag(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<AskedFlag*>(ptr); }

// SSL_CTX slot holding the AskedFlag of the transfer that opened the connection; the context
// owns its copy, so a later renegotiation on a reused connection never touches a freed transfer.
int askedFlagIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeAskedFlag);
    return index;
}

int onCertificateRequest(SSL* ssl, X509**, EVP_PKEY**) {
    if (auto* flag = static_cast<AskedFlag*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), askedFlagIndex()))) {
        (*flag)->store(true);
    }
    return 0;  // nothing to present
}

// Runs for every new TLS connection, before its handshake.
CURLcode prepareTLS(CURL*, void* sslContext, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    if (!t->trust) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(ctx, t->trust);
    auto* flag = new AskedFlag(t->certificateAsked);
    if (SSL_CTX_set_ex_data(ctx, askedFlagIndex(), flag) != 1) {
        delete flag;
    } else {
        // Only consulted when no client certificate was configured.
        SSL_CTX_set_client_cert_cb(ctx, onCertificateRequest);
    }
    return CURLE_OK;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->body.size() + n > t->maxBody) {
        t->tooLarge = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

}  // namespace

struct URLSession::Impl : std::enable_shared_from_this<URLSession::Impl> {
    explicit Impl(URLSessionConfig c) : config(std::move(c)) {}

    URLSessionConfig config;
    ~Impl() {
        if (trust) X509_STORE_free(trust);
    }

    // The anchors (system bundle plus extra ones), loaded once and shared by every connection:
    // letting libcurl parse a bundle per connection costs more than the handshake.
    X509_STORE* trust = nullptr;

    // Inbox, shared with other threads.
    Mutex mutex;
    std::deque<Task> inbox GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;
    CURLM* multi = nullptr;
    std::thread thread;
    std::atomic<std::uint64_t> nextId{1};

    // Session thread only.
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;

    void buildTrust();
    bool post(Task task);
    void stop();
    void run();
    bool onThread() const { return thread.get_id() == std::this_thread::get_id(); }

    void begin(std::unique_ptr<Transfer> t);
    void startHop(Transfer& t);
    void endHop(Transfer& t);
    void onDone(CURL* easy, CURLcode result);
    void askRedirect(Transfer& t, URLResponse redirect, URLRequest proposed);
    void resume(std::uint64_t id, std::optional<URLRequest> next, URLResponse redirect);
    void cancel(std::uint64_t id);
    void finish(Transfer& t, std::optional<URLResponse> response, OptError error);
    Error errorFor(Transfer& t, CURLcode code);
};

namespace {

class TaskHandle : public URLSessionTask {
public:
    TaskHandle(std::uint64_t id, std::weak_ptr<URLSession::Impl> impl) : id_(id), impl_(std::move(impl)) {}
    void cancel() override {
        if (auto impl = impl_.lock()) {
            URLSession::Impl* raw = impl.get();
            std::uint64_t id = id_;
            impl->post([raw, id] { raw->cancel(id); });
        }
    }
    std::uint64_t identifier() const override { return id_; }

private:
    std::uint64_t id_;
    std::weak_ptr<URLSession::Impl> impl_;
};

void deliver(const ExecutorPtr& executor, URLCompletion completion, std::optional<URLResponse> response,
             OptError error) {
    auto task = [c = std::move(completion), r = std::move(response), e = std::move(error)]() mutable {
        c(std::move(r), std::move(e));
    };
    if (executor) {
        executor->post(std::move(task));
    } else {
        runTaskGuarded(task, "URLSession");
    }
}

}  // namespace

void URLSession::Impl::buildTrust() {
    trust = X509_STORE_new();
    if (!trust) {
        log::error("URLSession ", config.name, ": no memory for the trust store");
        return;
    }
    if (config.useSystemTrust) {
        std::string path = config.systemCABundle;
        if (path.empty()) {
            if (CURL* probe = curl_easy_init()) {
                char* builtIn = nullptr;
                if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn) path = builtIn;
                curl_easy_cleanup(probe);
            }
        }
        if (path.empty()) path = "/etc/ssl/certs/ca-certificates.crt";
        if (X509_STORE_load_file(trust, path.c_str()) != 1) {
            log::warn("URLSession ", config.name, ": cannot load the system CA bundle ", path);
        }
    }
    if (!config.extraCAFile.empty() && X509_STORE_load_file(trust, config.extraCAFile.c_str()) != 1) {
        log::error("URLSession ", config.name, ": no certificate loaded from the extra CA file ", config.extraCAFile);
    }
    ERR_clear_error();
}

bool URLSession::Impl::post(Task task) {
    MutexLock lock(mutex);
    if (stopping) return false;
    inbox.push_back(std::move(task));
    curl_multi_wakeup(multi);
    return true;
}

void URLSession::Impl::stop() {
    MutexLock lock(mutex);
    if (stopping) return;
    stopping = true;
    curl_multi_wakeup(multi);
}

void URLSession::Impl::run() {
    pthread_setname_np(pthread_self(), config.name.substr(0, 15).c_str());
    for (;;) {
        std::deque<Task> tasks;
        bool ending;
        {
            MutexLock lock(mutex);
            tasks.swap(inbox);
            ending = stopping;
        }
        for (auto& task : tasks) runTaskGuarded(task, "URLSession");
        if (ending) break;

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) onDone(msg->easy_handle, msg->data.result);
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Nothing is taken after `stopping`; run what came before it, then end what is left.
    std::deque<Task> tasks;
    {
        MutexLock lock(mutex);
        tasks.swap(inbox);
    }
    for (auto& task : tasks) runTaskGuarded(task, "URLSession");
    std::vector<std::uint64_t> ids;
    for (const auto& [id, t] : active) ids.push_back(id);
    for (std::uint64_t id : ids) cancel(id);
    MutexLock lock(mutex);
    curl_multi_cleanup(multi);
    multi = nullptr;
}

void URLSession::Impl::begin(std::unique_ptr<Transfer> t) {
    Transfer& ref = *t;
    active.emplace(t->id, std::move(t));
    startHop(ref);
}

void URLSession::Impl::startHop(Transfer& t) {
    bool ending;
    {
        MutexLock lock(mutex);
        ending = stopping;
    }
    if (ending) return finish(t, std::nullopt, cancelledError(t.request.url));
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
        return finish(t, std::nullopt, makeError(urlerror::kTimedOut, "The request timed out.", t.request.url));
    }

    t.easy = curl_easy_init();
    if (!t.easy) return finish(t, std::nullopt, makeError(-1, "An unknown error occurred.", t.request.url));
    t.body.clear();
    t.fields.clear();
    t.inHeaderBlock = false;
    t.tooLarge = t.tooManyHeaders = false;
    t.errorBuffer[0] = '\0';
    t.maxBody = t.request.maxResponseSize.value_or(config.maxResponseSize);
    t.maxHeaderFields = config.maxHeaderFields;

    CURL* e = t.easy;
    const URLRequest& r = t.request;
    bool ok = true;
    auto set = [&ok](CURLcode c) { ok = ok && c == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, t.allowedProtocols.c_str()));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, t.allowedProtocols.c_str()));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    // An empty proxy means none: a root daemon must not obey an inherited http_proxy.
    set(curl_easy_setopt(e, CURLOPT_PROXY, config.proxy.c_str()));
    set(curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)));
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(r.connectTimeout * 1000.0))));
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count())));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
    // No CA file or folder for libcurl to load: each connection gets the session's store.
    set(curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr)));
    set(curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
    t.trust = trust;
    t.certificateAsked = std::make_shared<std::atomic<bool>>(false);
    set(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, prepareTLS));
    set(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t));
    if (config.clientIdentity) {
        const URLClientIdentity& id = *config.clientIdentity;
        set(curl_easy_setopt(e, CURLOPT_SSLCERT, id.certificateFile.c_str()));
        set(curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, id.type.c_str()));
        if (!id.keyFile.empty()) set(curl_easy_setopt(e, CURLOPT_SSLKEY, id.keyFile.c_str()));
        if (!id.password.empty()) set(curl_easy_setopt(e, CURLOPT_KEYPASSWD, id.password.c_str()));
    }

    const std::string& m = r.method;
    if (m == "HEAD") {
        set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
    } else {
        set(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.maxBody)));
        if (m == "GET" && r.body.empty()) {
            set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
        } else if (m == "POST" || m == "PUT" || m == "PATCH" || !r.body.empty()) {
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size())));
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data()));
            if (m != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()));
        } else {
            set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()));
        }
    }

    // The body decides the framing; curl's "Expect: 100-continue" would stall on servers that
    // never answer it.
    bool hasExpect = false;
    for (const auto& [name, value] : r.headers.fields()) {
        if (ascii::iequals(name, "Content-Length") || ascii::iequals(name, "Transfer-Encoding")) continue;
        if (ascii::iequals(name, "Expect")) hasExpect = true;
        // "Name;" is libcurl's way to send a field with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    if (!hasExpect) t.headerList = curl_slist_append(t.headerList, "Expect:");
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList));

    if (!ok) {
        return finish(t, std::nullopt, makeError(-1, "An unknown error occurred.", r.url, "libcurl refused an option"));
    }
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        return finish(t, std::nullopt,
                      makeError(-1, "An unknown error occurred.", r.url, "libcurl refused the transfer"));
    }
    log::debug("URLSession ", config.name, ": ", r.method, " ", redactedURL(r.url));
}

void URLSession::Impl::endHop(Transfer& t) {
    if (t.easy) {
        curl_multi_remove_handle(multi, t.easy);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
    }
    if (t.headerList) {
        curl_slist_free_all(t.headerList);
        t.headerList = nullptr;
    }
}

void URLSession::Impl::finish(Transfer& t, std::optional<URLResponse> response, OptError error) {
    endHop(t);
    auto it = active.find(t.id);
    std::unique_ptr<Transfer> owned;
    if (it != active.end()) {
        owned = std::move(it->second);
        active.erase(it);
    }
    if (error) {
        auto curlText = error->userInfo.find(kURLErrorCurlMessageKey);
        log::debug("URLSession ", config.name, ": ", redactedURL(t.request.url), " failed: ", error->code, " ",
                   error->localizedFailureReason().value_or(error->localizedDescription()),
                   curlText != error->userInfo.end() ? " (" + text(curlText->second) + ")" : std::string());
    }
    if (t.completion) deliver(t.executor, std::move(t.completion), std::move(response), std::move(error));
    t.completion = nullptr;
}

void URLSession::Impl::onDone(CURL* easy, CURLcode result) {
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    auto* t = reinterpret_cast<Transfer*>(priv);
    if (!t) return;
    if (result != CURLE_OK) return finish(*t, std::nullopt, errorFor(*t, result));

    URLResponse response;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.statusCode);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective ? effective : t->request.url;
    for (auto& [name, value] : t->fields) response.headers.add(std::move(name), std::move(value));
    response.body = std::move(t->body);

    const long s = response.statusCode;
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    if (!isRedirect(s, location) || !t->request.redirectHandler) {
        return finish(*t, std::move(response), std::nullopt);
    }
    if (t->redirects >= t->request.maxRedirects) {
        return finish(*t, std::nullopt,
                      makeError(urlerror::kHTTPTooManyRedirects, "too many HTTP redirects", t->request.url));
    }

    std::optional<URLRequest> proposed = urlsession::redirectedRequest(t->request, s, location);
    endHop(*t);
    askRedirect(*t, std::move(response), std::move(*proposed));
}

void URLSession::Impl::askRedirect(Transfer& t, URLResponse redirect, URLRequest proposed) {
    std::weak_ptr<Impl> weak = weak_from_this();
    std::uint64_t id = t.id;
    URLRedirectHandler handler = t.request.redirectHandler;
    auto ask = [weak, id, handler, redirect = std::move(redirect), proposed = std::move(proposed)]() mutable {
        std::optional<URLRequest> next;
        try {
            next = handler(redirect, proposed);
        } catch (...) {
            log::error("URLSession: a redirect handler threw; the redirect is not followed");
            next.reset();
        }
        auto impl = weak.lock();
        if (!impl) return;  // the session ended and completed the task already
        Impl* raw = impl.get();
        impl->post([raw, id, next = std::move(next), redirect = std::move(redirect)]() mutable {
            raw->resume(id, std::move(next), std::move(redirect));
        });
    };
    if (t.executor) {
        t.executor->post(std::move(ask));
    } else {
        runTaskGuarded(ask, "URLSession");
    }
}

void URLSession::Impl::resume(std::uint64_t id, std::optional<URLRequest> next, URLResponse redirect) {
    auto it = active.find(id);
    if (it == active.end()) return;  // cancelled while the handler ran
    Transfer& t = *it->second;
    if (!next) return finish(t, std::move(redirect), std::nullopt);
    // The first request's handler, cap and deadline hold for the whole task.
    next->redirectHandler = t.request.redirectHandler;
    next->maxRedirects = t.request.maxRedirects;
    std::string protocols;
    if (OptError refused = validate(*next, protocols)) return finish(t, std::nullopt, std::move(refused));
    t.request = std::move(*next);
    t.allowedProtocols = protocols;
    ++t.redirects;
    startHop(t);
}

void URLSession::Impl::cancel(std::uint64_t id) {
    auto it = active.find(id);
    if (it == active.end()) return;
    Transfer& t = *it->second;
    finish(t, std::nullopt, cancelledError(t.request.url));
}

Error URLSession::Impl::errorFor(Transfer& t, CURLcode code) {
    const std::string& url = t.request.url;
    std::string text = t.errorBuffer[0] ? std::string(t.errorBuffer) : std::string(curl_easy_strerror(code));
    long osErrno = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
    const bool certificateRequired = mentionsCertificateRequired(text) ||
                                     (!config.clientIdentity && t.certificateAsked && t.certificateAsked->load());
    Error e;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: e = makeError(urlerror::kTimedOut, "The request timed out.", url); break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            e = makeError(urlerror::kCannotFindHost, "A server with the specified hostname could not be found.", url);
            break;
        case CURLE_COULDNT_CONNECT:
            if (osErrno == ENETUNREACH || osErrno == ENETDOWN) {
                e = makeError(urlerror::kNotConnectedToInternet, "The Internet connection appears to be offline.", url);
            } else {
                e = makeError(urlerror::kCannotConnectToHost, "Could not connect to the server.", url);
            }
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            if (certificateRequired) {
                e = makeError(urlerror::kClientCertificateRequired, "The server requires a client certificate.", url);
            } else {
                e = makeError(urlerror::kNetworkConnectionLost, "The network connection was lost.", url);
            }
            break;
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verify = X509_V_OK;
            curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
            // libcurl checks the host name itself once the chain has verified, and then leaves the
            // verify result unset (X509_V_ERR_UNSPECIFIED): its message tells the case apart.
            if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH ||
                text.find("target host name") != std::string::npos) {
                e = makeError(urlerror::kServerCertificateUntrusted, "The certificate for this server is invalid.", url,
                              "the certificate does not name the server's host");
                e.userInfo[kURLErrorCertificateFailureKey] = Value("host-mismatch");
                verify = X509_V_ERR_HOSTNAME_MISMATCH;
            } else if (verify == X509_V_ERR_CERT_HAS_EXPIRED || verify == X509_V_ERR_CERT_NOT_YET_VALID) {
                e = makeError(urlerror::kServerCertificateHasBadDate, "The certificate for this server has expired.",
                              url, X509_verify_cert_error_string(verify));
                e.userInfo[kURLErrorCertificateFailureKey] = Value("bad-date");
            } else {
                e = makeError(
                    urlerror::kServerCertificateUntrusted, "The certificate for this server is invalid.", url,
                    std::string("the certificate chain is not trusted: ") + X509_verify_cert_error_string(verify));
                e.userInfo[kURLErrorCertificateFailureKey] = Value("untrusted-chain");
            }
            e.userInfo[kURLErrorVerifyResultKey] = Value(static_cast<std::int64_t>(verify));
            break;
        }
        case CURLE_SSL_CLIENTCERT:
            e = makeError(urlerror::kClientCertificateRequired, "The server requires a client certificate.", url);
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            if (certificateRequired) {
                e = makeError(urlerror::kClientCertificateRequired, "The server requires a client certificate.", url);
            } else {
                e = makeError(urlerror::kSecureConnectionFailed,
                              "An SSL error has occurred and a secure connection to the server cannot be made.", url);
            }
            break;
        case CURLE_WRITE_ERROR:
            if (t.tooLarge) {
                e = makeError(urlerror::kDataLengthExceedsMaximum, "The resource exceeds the maximum size.", url);
            } else if (t.tooManyHeaders) {
                e = makeError(urlerror::kBadServerResponse, "The server returned a bad response.", url,
                              "the answer has too many header fields");
            } else {
                e = makeError(-1, "An unknown error occurred.", url);
            }
            break;
        case CURLE_FILESIZE_EXCEEDED:
            e = makeError(urlerror::kDataLengthExceedsMaximum, "The resource exceeds the maximum size.", url);
            break;
        case CURLE_URL_MALFORMAT: e = makeError(urlerror::kBadURL, "bad URL", url); break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Schemes are checked before any I/O, so this is mostly an answer that is not HTTP.
            if (text.find("HTTP/0.9") != std::string::npos) {
                e = makeError(urlerror::kBadServerResponse, "The server returned a bad response.", url,
                              "the answer is not HTTP");
            } else {
                e = makeError(urlerror::kUnsupportedURL, "unsupported URL", url);
            }
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_RANGE_ERROR:
        case CURLE_TOO_MANY_REDIRECTS:
            e = makeError(urlerror::kBadServerResponse, "The server returned a bad response.", url);
            break;
        default: e = makeError(-1, "An unknown error occurred.", url); break;
    }
    e.userInfo[kURLErrorCurlCodeKey] = Value(static_cast<std::int64_t>(code));
    e.userInfo[kURLErrorCurlMessageKey] = Value(text);
    return e;
}

// ---- public face ----------------------------------------------------------------------------

URLSession::URLSession(URLSessionConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {
    globalInit();
    impl_->buildTrust();
    impl_->multi = curl_multi_init();
    if (!impl_->multi) {
        log::error("URLSession ", impl_->config.name, ": libcurl has no multi handle; every request will fail");
        impl_->stopping = true;
        return;
    }
    // The thread keeps the state alive until it has ended every transfer.
    impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

URLSession::~URLSession() {
    impl_->stop();
    if (!impl_->thread.joinable()) return;
    if (impl_->onThread()) {
        impl_->thread.detach();
    } else {
        impl_->thread.join();
    }
}

const URLSessionConfig& URLSession::config() const { return impl_->config; }

URLSessionTaskPtr URLSession::start(URLRequest request, ExecutorPtr executor, URLCompletion completion) {
    const std::uint64_t id = impl_->nextId.fetch_add(1);
    auto handle = std::make_shared<TaskHandle>(id, impl_);
    std::string protocols;
    if (OptError refused = validate(request, protocols)) {
        log::debug("URLSession ", impl_->config.name, ": refused ", redactedURL(request.url), ": ",
                   refused->localizedFailureReason().value_or(refused->localizedDescription()));
        if (executor) {
            deliver(executor, std::move(completion), std::nullopt, std::move(refused));
        } else {
            // Null executor: completions run on the session's thread, never inside start().
            auto pending =
                std::make_shared<std::pair<URLCompletion, Error>>(std::move(completion), std::move(*refused));
            if (!impl_->post([pending] {
                    deliver(nullptr, std::move(pending->first), std::nullopt, std::move(pending->second));
                })) {
                deliver(nullptr, std::move(pending->first), std::nullopt, std::move(pending->second));
            }
        }
        return handle;
    }

    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(std::max(0.0, request.timeout)));
    t->request = std::move(request);
    t->allowedProtocols = std::move(protocols);
    t->executor = executor;
    t->completion = std::move(completion);

    // The task travels in a shared box so that a refused post can still complete it.
    auto box = std::make_shared<std::unique_ptr<Transfer>>(std::move(t));
    Impl* raw = impl_.get();
    if (!impl_->post([raw, box] { raw->begin(std::move(*box)); })) {
        Transfer& dead = **box;
        deliver(dead.executor, std::move(dead.completion), std::nullopt, cancelledError(dead.request.url));
    }
    return handle;
}

namespace {
struct SharedSession {
    Mutex mutex;
    std::shared_ptr<URLSession> session GUARDED_BY(mutex);
};
SharedSession& sharedHolder() {
    // Never destroyed: the session's thread must not be joined during static destruction.
    static auto* holder = new SharedSession;
    return *holder;
}
}  // namespace

std::shared_ptr<URLSession> URLSession::shared() {
    SharedSession& h = sharedHolder();
    MutexLock lock(h.mutex);
    if (!h.session) {
        URLSessionConfig config;
        config.name = "URLSession";
        h.session = std::make_shared<URLSession>(std::move(config));
    }
    return h.session;
}

void URLSession::configureShared(URLSessionConfig config) {
    auto next = std::make_shared<URLSession>(std::move(config));
    std::shared_ptr<URLSession> old;
    SharedSession& h = sharedHolder();
    {
        MutexLock lock(h.mutex);
        old = std::move(h.session);
        h.session = std::move(next);
    }
}

namespace urlsession {

std::optional<URLRequest> redirectedRequest(const URLRequest& current, long status, const char* location) {
    if (!isRedirect(status, location)) return std::nullopt;
    URLRequest proposed = current;
    proposed.url = location;
    const bool toGet =
        (status == 303 && proposed.method != "HEAD") || ((status == 301 || status == 302) && proposed.method == "POST");
    if (toGet) {
        proposed.method = "GET";
        proposed.body.clear();
        proposed.headers.remove("Content-Type");
    }
    if (!sameOrigin(proposed.url, current.url)) {
        for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie", "Host"})
            proposed.headers.remove(name);
    }
    return proposed;
}

OptError checkRequest(URLRequest& request, std::string& protocols) { return validate(request, protocols); }

std::string redactedURL(const std::string& url) { return kavlo::redactedURL(url); }

}  // namespace urlsession

}  // namespace kavlo
