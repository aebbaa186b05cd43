#include "tests/standins/UpdateFeedStandin.h"

#include <algorithm>
#include <memory>

#include "platform/crypto/Crypto.h"

namespace kavlo::standin {

namespace {

RawStandin::Options rawOptions(const UpdateFeedStandin::Options& o) {
    RawStandin::Options r;
    r.tls = true;
    r.certificateChainFile = o.certificateChainFile;
    r.keyFile = o.keyFile;
    r.host = o.host;
    return r;
}

HttpStandin::Options httpOptions(const UpdateFeedStandin::Options& o) {
    HttpStandin::Options h = HttpStandin::https(o.certificateChainFile, o.keyFile);
    h.host = o.host;
    return h;
}

std::string sha256Hex(const std::string& bytes) {
    return crypto::hexEncode(crypto::sha256(std::string_view(bytes)), crypto::HexCase::Lower);
}

void keyString(std::string& out, const char* key, const std::string& value) {
    out += "\t<key>";
    out += key;
    out += "</key>\n\t<string>" + UpdateFeedStandin::xmlEscape(value) + "</string>\n";
}

}  // namespace

UpdateFeedStandin::UpdateFeedStandin(Options options)
    : options_(std::move(options)), http_(httpOptions(options_)), raw_(rawOptions(options_)) {
    http_.get(options_.prefix + kFeedEnding,
              [this](const httplib::Request&, httplib::Response& res) { answerFeed(res); });
    http_.get(std::string(kPackagePrefix) + "*",
              [this](const httplib::Request&, httplib::Response& res) { answerPackage(res); });
    raw_.setHandler([this](RawStandin::Conn& conn) { serveRaw(conn); });
}

UpdateFeedStandin::~UpdateFeedStandin() { stop(); }

bool UpdateFeedStandin::start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    return http_.start() && raw_.start();
}

void UpdateFeedStandin::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    http_.stop();
    raw_.stop();
}

std::string UpdateFeedStandin::host() const {
    std::string out = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
    out += ":";
    out += std::to_string(http_.port());
    return out;
}

std::string UpdateFeedStandin::feedURL() const { return http_.url(options_.prefix + kFeedEnding); }

void UpdateFeedStandin::publish(Package package) {
    std::lock_guard<std::mutex> lock(mutex_);
    package_ = std::move(package);
}

void UpdateFeedStandin::setFeedMode(FeedMode mode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        feedMode_ = mode;
    }
    cv_.notify_all();
}

void UpdateFeedStandin::setFeedBody(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    customFeed_ = std::move(body);
    feedMode_ = FeedMode::kCustom;
}

void UpdateFeedStandin::setPackageMode(PackageMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    packageMode_ = mode;
}

bool UpdateFeedStandin::needsRaw() const {
    switch (packageMode_) {
        case PackageMode::kToClose:
        case PackageMode::kCutMidBody:
        case PackageMode::kResetMidBody:
        case PackageMode::kStallMidBody:
        case PackageMode::kBadChunkSize: return true;
        default: return false;
    }
}

std::string UpdateFeedStandin::packageURL() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = std::string(kPackagePrefix) + "KavloUpdate_" + package_.version + ".pkg";
    return needsRaw() ? raw_.url(path) : http_.url(path);
}

std::string UpdateFeedStandin::xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string UpdateFeedStandin::feedBody() const {
    const std::string url = packageURL();
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    if (package_.force) keyString(out, "KavloUpdateForce", *package_.force);
    keyString(out, "KavloUpdatePath", package_.path.value_or(url));
    if (!package_.releaseNotes.empty()) {
        out += "\t<key>KavloUpdateReleaseNotes</key>\n\t<array>\n";
        for (const auto& note : package_.releaseNotes) out += "\t\t<string>" + xmlEscape(note) + "</string>\n";
        out += "\t</array>\n";
    }
    if (package_.withDigest) {
        const std::string digest = packageMode_ == PackageMode::kWrongDigest ? sha256Hex(package_.bytes + "tampered")
                                                                             : sha256Hex(package_.bytes);
        keyString(out, "KavloUpdateSHA256", digest);
    }
    if (package_.shortVersion) keyString(out, "KavloUpdateShortVersion", *package_.shortVersion);
    keyString(out, "KavloUpdateVersion", package_.version);
    out += "</dict>\n</plist>\n";
    return out;
}

void UpdateFeedStandin::answerFeed(httplib::Response& res) {
    FeedMode mode;
    std::string custom;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode = feedMode_;
        custom = customFeed_;
    }
    switch (mode) {
        case FeedMode::kEntry: res.set_content(feedBody(), "text/xml"); return;
        case FeedMode::kNotFound:
            res.status = 404;
            res.set_content("<html><body>Not Found</body></html>", "text/html");
            return;
        case FeedMode::kNotPlist:
            res.set_content("<html><body>Sign in to this network</body></html>", "text/html");
            return;
        case FeedMode::kList:
            res.set_content(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n"
                "\t<string>251</string>\n</array>\n</plist>\n",
                "text/xml");
            return;
        case FeedMode::kEmpty: res.set_content("", "text/xml"); return;
        case FeedMode::kSilent: {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || feedMode_ != FeedMode::kSilent; });
            res.status = 503;
            return;
        }
        case FeedMode::kCustom: res.set_content(custom, "text/xml"); return;
    }
}

void UpdateFeedStandin::answerPackage(httplib::Response& res) {
    PackageMode mode;
    std::shared_ptr<const std::string> bytes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode = packageMode_;
        bytes = std::make_shared<const std::string>(package_.bytes);
    }
    if (mode == PackageMode::kNotFound) {
        res.status = 404;
        res.set_content("<html><body>No such package</body></html>", "text/html");
        return;
    }
    if (mode == PackageMode::kChunked) {
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("application/octet-stream", [bytes, sent](size_t, httplib::DataSink& sink) {
            if (*sent >= bytes->size()) {
                sink.done();
                return true;
            }
            const std::size_t n = std::min<std::size_t>(64 * 1024, bytes->size() - *sent);
            const bool ok = sink.write(bytes->data() + *sent, n);
            *sent += n;
            return ok;
        });
        return;
    }
    res.set_content(*bytes, "application/octet-stream");
}

void UpdateFeedStandin::serveRaw(RawStandin::Conn& conn) {
    if (!conn.readRequest()) return;
    PackageMode mode;
    std::string bytes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode = packageMode_;
        bytes = package_.bytes;
    }
    const std::string half = bytes.substr(0, bytes.size() / 2);
    const std::string lengthHeader =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(bytes.size()) +
        "\r\n\r\n";
    switch (mode) {
        case PackageMode::kToClose:
            conn.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
            conn.send(bytes);
            conn.close();
            return;
        case PackageMode::kCutMidBody:
            conn.send(lengthHeader + half);
            conn.close();
            return;
        case PackageMode::kResetMidBody:
            conn.send(lengthHeader + half);
            conn.reset();
            return;
        case PackageMode::kStallMidBody:
            conn.send(lengthHeader + half);
            conn.holdUntilClosed();
            return;
        case PackageMode::kBadChunkSize:
            conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npkg!\r\nzz\r\n" + half);
            conn.close();
            return;
        default:
            conn.send(lengthHeader + bytes);
            conn.close();
            return;
    }
}

std::size_t UpdateFeedStandin::feedRequests() const {
    const auto all = http_.requests();
    const std::string path = options_.prefix + kFeedEnding;
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const RecordedRequest& r) { return r.path == path; }));
}

std::size_t UpdateFeedStandin::packageRequests() const {
    const auto all = http_.requests();
    const std::size_t fromHttp = static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [](const RecordedRequest& r) { return r.path.rfind(kPackagePrefix, 0) == 0; }));
    return fromHttp + raw_.requests().size();
}

}  // namespace kavlo::standin
