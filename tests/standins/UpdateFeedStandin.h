#pragma once

// The update feed for tests and the demo: over HTTPS (the test CA's server certificate), the
// feed "PREFIX/macosx/ProductionUpdateInfo.plist" describing one published package, and the
// package itself under "/packages/". Well-behaved answers come from cpp-httplib; the broken
// package answers (a body cut short or reset, a stall mid-body, a reply read to the close, bad
// chunking) from a raw TLS server, whose address the feed then names.
//
// The feed is written here as XML text by hand, not through the service's own serialiser, so
// the reader is checked against an independent writer.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/standins/HttpStandin.h"
#include "tests/standins/RawStandin.h"

namespace kavlo::standin {

class UpdateFeedStandin {
public:
    static constexpr const char* kFeedEnding = "/macosx/ProductionUpdateInfo.plist";
    static constexpr const char* kPackagePrefix = "/packages/";

    struct Options {
        std::string certificateChainFile;  // PEM, leaf first
        std::string keyFile;
        std::string prefix = "/kavlo";   // the feed path's leading part
        std::string host = "127.0.0.1";  // the address both servers listen on
    };

    // What the feed says about the published package.
    struct Package {
        std::string version = "251";
        std::optional<std::string> shortVersion = std::string("2.5.1");
        std::vector<std::string> releaseNotes;
        std::optional<std::string> force;  // KavloUpdateForce
        std::string bytes;                 // the package served
        bool withDigest = true;            // publish KavloUpdateSHA256
        std::optional<std::string> path;   // KavloUpdatePath as published, instead of ours
    };

    enum class FeedMode {
        kEntry,     // the published package's entry
        kNotFound,  // 404 with an HTML page
        kNotPlist,  // 200 with text that is no property list
        kList,      // 200 with a property list whose top level is a list
        kEmpty,     // 200 without a body
        kSilent,    // accepts and never answers (until stop)
        kCustom,    // 200 with the body given to setFeedBody
    };
    enum class PackageMode {
        kLength,        // 200 with Content-Length
        kChunked,       // 200 chunked, in 64 KiB chunks
        kNotFound,      // 404 with a page
        kWrongDigest,   // served whole, but the feed publishes the digest of other bytes
        kToClose,       // raw: 200 without length, the body, then close
        kCutMidBody,    // raw: Content-Length, half the body, then close
        kResetMidBody,  // raw: Content-Length, half the body, then a reset
        kStallMidBody,  // raw: Content-Length, half the body, then silence
        kBadChunkSize,  // raw: chunked with a size line that is not hexadecimal
    };

    explicit UpdateFeedStandin(Options options);
    ~UpdateFeedStandin();
    UpdateFeedStandin(const UpdateFeedStandin&) = delete;
    UpdateFeedStandin& operator=(const UpdateFeedStandin&) = delete;

    bool start();
    void stop();

    // "HOST:PORT" for KAVLO_UPDATE_FEED_HOST.
    std::string host() const;
    const std::string& prefix() const { return options_.prefix; }
    // "https://127.0.0.1:PORT" + prefix + kFeedEnding.
    std::string feedURL() const;

    void publish(Package package);
    void setFeedMode(FeedMode mode);
    void setFeedBody(std::string body);
    void setPackageMode(PackageMode mode);
    // The feed body as it would be answered now (kEntry).
    std::string feedBody() const;
    // Where the feed says the package is, for the current mode.
    std::string packageURL() const;

    // Requests for the feed, and for packages on either server.
    std::size_t feedRequests() const;
    std::size_t packageRequests() const;
    std::vector<RecordedRequest> requests() const { return http_.requests(); }
    std::vector<std::string> rawRequests() const { return raw_.requests(); }

    // Text escaped for an XML property list.
    static std::string xmlEscape(const std::string& text);

private:
    bool needsRaw() const;
    void answerFeed(httplib::Response& res);
    void answerPackage(httplib::Response& res);
    void serveRaw(RawStandin::Conn& conn);

    const Options options_;
    HttpStandin http_;
    RawStandin raw_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    Package package_;
    FeedMode feedMode_ = FeedMode::kEntry;
    PackageMode packageMode_ = PackageMode::kLength;
    std::string customFeed_;
};

}  // namespace kavlo::standin
