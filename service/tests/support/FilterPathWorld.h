#pragma once

// The filtering path's world for tests and benchmarks: the real account, device record, store,
// settings, filter-server protocol, error pages and direct-access cache under a temporary root,
// the filter-server stand-in (HTTPS, test CA) and an origin web site, and a test "client
// connection" that collects what a responder writes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/HTTPMessage.h"
#include "platform/accounts/LocalAccounts.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/IoContext.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Proxy/Caches/KavloDirectAccessCache.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"
#include "service/KavloService/Proxy/Filtering/ErrorPages.h"
#include "service/KavloService/Proxy/Filtering/HTTPFilterResponse.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/FilterStandin.h"
#include "tests/standins/OriginStandin.h"
#include "tests/standins/RawStandin.h"
#include "tests/support/TestEnv.h"

namespace kavlo::test {

inline constexpr const char* kProofConstant = "q7Vb2LxT9mKd4RwZ";
inline constexpr const char* kPseudoHost = "command.test";
inline constexpr const char* kFilterToken = "f3a9c1d2e4b5";
inline constexpr const char* kDeviceId = "8E1F3C2A-5B7D-4E9F-A1C3-D5E7F9B1C3A5";
inline constexpr const char* kProfileId = "child-1";
inline constexpr const char* kBrowser = "org.mozilla.firefox";
inline constexpr std::int64_t kChildUid = 501;

inline Data bytesOf(std::string_view s) { return Data(s.begin(), s.end()); }

// A long body whose bytes tell where they belong (a lost, repeated or moved piece shows).
inline std::string positionedBody(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// A reply sent in writes that end at odd places (so do a TLS sender's records): single bytes,
// a record and one byte, a few hundred KiB, a mebibyte and three. False once the peer is gone.
inline bool sendInOddPieces(standin::RawStandin::Conn& c, std::string_view bytes) {
    static constexpr std::size_t kSizes[] = {1, 16385, 7, 300001, 16384, 13, 1048579, 16383, 2};
    for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
        const std::size_t n = std::min(kSizes[i % std::size(kSizes)], bytes.size() - at);
        if (!c.send(bytes.substr(at, n))) return false;
        at += n;
    }
    return true;
}

// A raw filter server over TLS (test CA) answering each request for a URL with "/short" in it
// with the page "short", any other with `body` sent in odd pieces. `body` must outlive it.
inline standin::RawStandin::Options tlsRawOptions() {
    standin::RawStandin::Options o;
    o.tls = true;
    o.certificateChainFile = pkiFile("server-chain.pem");
    o.keyFile = pkiFile("server.key");
    return o;
}
inline standin::RawStandin::Handler longOrShortReplies(const std::string& body) {
    return [&body](standin::RawStandin::Conn& c) {
        const std::optional<std::string> request = c.readRequest();
        if (!request) return;
        if (request->find("/short") != std::string::npos) {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nshort");
            return;
        }
        if (c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"))
            sendInOddPieces(c, body);
    };
}

// Runs `task` on `executor` and waits for it.
inline void onQueue(const ExecutorPtr& executor, const std::function<void()>& task) {
    std::promise<void> done;
    executor->post([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

// The client connection's side of a responder: what it was asked to write, in order.
class CollectingConnection : public HTTPResponseDelegate {
public:
    void responseReceivedHeaderData(HTTPResponse&, const Data& data, std::int64_t statusCode) override {
        std::lock_guard lock(mutex_);
        // A "finished" that came after clear() but before this header was the previous reply's.
        if (headers_ == 0) finished_ = 0;
        header_.append(data.begin(), data.end());
        statusArgument_ = statusCode;
        ++headers_;
        cv_.notify_all();
    }
    void responseReceivedBodyData(HTTPResponse&, const Data& data) override {
        std::lock_guard lock(mutex_);
        body_.append(data.begin(), data.end());
        ++pieces_;
        cv_.notify_all();
    }
    void responseReceivedBodyDataWithCompletion(HTTPResponse& response, const Data& data, Task written) override {
        responseReceivedBodyData(response, data);
        std::unique_lock lock(mutex_);
        if (!holdWrites_) {
            lock.unlock();
            if (written) written();
            return;
        }
        pending_.push_back(std::move(written));
        maxPending_ = std::max(maxPending_, pending_.size());
        cv_.notify_all();
    }
    void finishedReceivingDataForResponse(HTTPResponse&) override {
        std::lock_guard lock(mutex_);
        ++finished_;
        cv_.notify_all();
    }
    void connectionShouldCloseForResponse(HTTPResponse&) override {
        std::lock_guard lock(mutex_);
        ++closes_;
        cv_.notify_all();
    }
    AbsoluteTime lastResponseTime() override { return 0; }

    // Holds each flow-controlled write until release() (a slow client).
    void holdWrites(bool hold) {
        std::lock_guard lock(mutex_);
        holdWrites_ = hold;
    }
    // Completes the oldest held write on `queue` (as a connection would, on its own queue).
    bool releaseOne(const ExecutorPtr& queue) {
        Task written;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) return false;
            written = std::move(pending_.front());
            pending_.pop_front();
        }
        if (written) queue->post(std::move(written));
        return true;
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return condition(); });
    }
    // These read under the lock; use them inside waitFor's condition only through the
    // *Locked forms.
    bool hasHeaderLocked() const { return headers_ > 0; }
    std::size_t finishedLocked() const { return finished_; }
    std::size_t closesLocked() const { return closes_; }
    std::size_t bodySizeLocked() const { return body_.size(); }
    std::size_t pendingLocked() const { return pending_.size(); }

    bool waitForReply() {
        return waitFor([&] { return closes_ > 0 || (headers_ > 0 && (finished_ > 0 || bodyComplete())); });
    }
    bool waitForClose() {
        return waitFor([&] { return closes_ > 0; });
    }

    std::string header() const {
        std::lock_guard lock(mutex_);
        return header_;
    }
    std::string body() const {
        std::lock_guard lock(mutex_);
        return body_;
    }
    // The status on the header's status line; 0 without one.
    int status() const {
        std::lock_guard lock(mutex_);
        if (header_.size() < 12 || header_.compare(0, 5, "HTTP/") != 0) return 0;
        return std::atoi(header_.c_str() + 9);
    }
    std::optional<std::string> field(const std::string& name) const {
        HTTPMessage reply = HTTPMessage::initEmptyResponse();
        reply.appendData(header());
        return reply.headerField(name);
    }
    std::size_t headers() const {
        std::lock_guard lock(mutex_);
        return headers_;
    }
    std::size_t finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    std::size_t closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    std::size_t maxPending() const {
        std::lock_guard lock(mutex_);
        return maxPending_;
    }
    // Forget the reply (before the next request on the same responder).
    void clear() {
        std::lock_guard lock(mutex_);
        header_.clear();
        body_.clear();
        headers_ = finished_ = pieces_ = 0;
    }

private:
    // An error page carries a Content-Length and never reports finished.
    bool bodyComplete() const {
        auto at = header_.find("Content-Length: ");
        if (at == std::string::npos) return false;
        return body_.size() >= std::stoull(header_.substr(at + 16));
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string header_;
    std::string body_;
    std::int64_t statusArgument_ = 0;
    std::size_t headers_ = 0;
    std::size_t pieces_ = 0;
    std::size_t finished_ = 0;
    std::size_t closes_ = 0;
    bool holdWrites_ = false;
    std::deque<Task> pending_;
    std::size_t maxPending_ = 0;
};

struct FilterPathWorld {
    // `tlsFilter`: the filter server over HTTPS (as deployed), else plain HTTP.
    // `filterThreads` and `filterRequestsPerConnection`: the stand-in's (see HttpStandin::Options).
    explicit FilterPathWorld(ClockPtr clockIn = std::make_shared<ManualClock>(), bool tlsFilter = true,
                             std::size_t filterThreads = 0, std::size_t filterRequestsPerConnection = 0)
        : clock(std::move(clockIn)),
          filter(filterOptions(tlsFilter, filterThreads, filterRequestsPerConnection)),
          origin(standin::OriginStandin::plain()),
          secureOrigin(standin::OriginStandin::https(pkiFile("server-chain.pem"), pkiFile("server.key"))) {}

    static standin::FilterStandin::Options filterOptions(bool tls, std::size_t threads = 0,
                                                         std::size_t requestsPerConnection = 0) {
        standin::FilterStandin::Options o;
        o.server = tls ? standin::HttpStandin::https(pkiFile("server-chain.pem"), pkiFile("server.key"))
                       : standin::HttpStandin::plain();
        o.server.threads = threads;
        o.server.requestsPerConnection = requestsPerConnection;
        o.proofConstant = kProofConstant;
        o.commandPseudoHost = kPseudoHost;
        o.deviceIdentifier = kDeviceId;
        o.tokens = {kFilterToken};
        return o;
    }

    bool start() {
        if (!filter.start() || !origin.start() || !secureOrigin.start()) return false;
        PersistentDataOptions o;
        o.appName = "KavloService";
        o.filePath = root.under("/Library/Kavlo/Service/kavlo_service.data").string();
        o.keychainDirectory = root.under("/Library/Kavlo/Keychains").string();
        o.keychainPassword = "test-keychain-password";
        o.clock = clock;
        o.keyDerivationRounds = 2000;
        store = std::make_shared<PersistentData>(o);
        machine->setOsVersion("12.4.0");
        device = std::make_shared<KavloDevice>(store, machine);
        device->setUuid(std::string(kDeviceId));
        LocalAccountsSources nowhere;
        nowhere.passwdFile = "/nonexistent/passwd";
        nowhere.groupFile = "/nonexistent/group";
        user = std::make_shared<KavloUser>(device, nullptr, nullptr, store, nullptr, LocalAccounts::create(nowhere),
                                           clock);
        profile = std::make_shared<KavloProfile>();
        profile->setIdentifier(std::string(kProfileId));
        profile->setToken(std::string(kFilterToken));
        user->setProfiles(KavloUser::ProfileStore{{kProfileId, profile}});
        mapUid(kChildUid);

        SettingsEndpoints endpoints;
        endpoints.productionFilterHost = filter.hostPort();
        endpoints.stagingFilterHost = "filter-staging.test";
        endpoints.productionWebServiceHost = "api.test";
        endpoints.stagingWebServiceHost = "api-staging.test";
        endpoints.clientID = "client";
        settings = std::make_shared<Settings>(store, nullptr, endpoints);
        settings->setFilterURL(filter.filterURL());

        FilterServerConfig config;
        config.proofConstant = kProofConstant;
        config.commandPseudoHost = kPseudoHost;
        protocol = std::make_shared<FilterServerProtocol>(config, settings, user, clock);
        errorPages = std::make_shared<ErrorPages>(sourceDir() / "resources" / ErrorPages::kTemplateResource,
                                                  "support@test.invalid");
        cache = std::make_shared<KavloDirectAccessCache>(clock);
        context = makeContext();
        return true;
    }

    HTTPFilterResponseContextPtr makeContext(std::shared_ptr<KavloConnection> connection = nullptr) {
        HTTPFilterResponseContext::Components c;
        c.settings = settings;
        c.connection = std::move(connection);
        c.account = user;
        c.session = user;
        c.directAccessCache = cache;
        c.protocol = protocol;
        c.errorPages = errorPages;
        c.clock = clock;
        c.caFile = pkiFile("ca.pem");
        c.headerLimits = limits;
        return std::make_shared<HTTPFilterResponseContext>(std::move(c));
    }

    void mapUid(std::int64_t uid) { user->setMacUserProfileMap(KavloUser::UidMap{{uid, kProfileId}}); }
    void unmapAll() { user->setMacUserProfileMap(KavloUser::UidMap{}); }

    // A request as the client connection hands it over: parsed, with the peer's facts.
    static HTTPMessage request(const std::string& method, const std::string& target, const std::string& host,
                               std::optional<std::string> process = std::string(kBrowser), std::int64_t uid = kChildUid,
                               const std::string& extraFields = {}) {
        HTTPMessage m = HTTPMessage::initEmptyRequest();
        m.appendData(method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\n" + extraFields +
                     "\r\n");
        m.setUid(uid);
        m.setPid(4242);
        m.setProcessName(std::move(process));
        return m;
    }

    test::TempRoot root;
    ClockPtr clock;
    standin::FilterStandin filter;
    standin::OriginStandin origin;
    standin::OriginStandin secureOrigin;
    HTTPHeaderLimits limits;
    std::shared_ptr<PersistentData> store;
    std::shared_ptr<FakeDeviceInfo> machine = std::make_shared<FakeDeviceInfo>();
    std::shared_ptr<KavloDevice> device;
    std::shared_ptr<KavloUser> user;
    std::shared_ptr<KavloProfile> profile;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<FilterServerProtocol> protocol;
    std::shared_ptr<ErrorPages> errorPages;
    std::shared_ptr<KavloDirectAccessCache> cache;
    HTTPFilterResponseContextPtr context;
};

}  // namespace kavlo::test
