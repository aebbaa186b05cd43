#include "service/KavloService/Host/KavloUpdate.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/TextForm.h"
#include "common/URL.h"
#include "platform/deployment/BuildInfo.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/AssertOn.h"
#include "platform/file/AtomicFile.h"
#include "platform/log/Log.h"
#include "platform/value/PropertyList.h"
#include "service/KavloService/Base/PersistentData.h"

namespace kavlo {

namespace {

// The truth value of a stored switch: a number or boolean other than 0; text starting with
// Y, y, T, t or a non-zero number.
bool truthValue(const Value* v) {
    if (!v) return false;
    if (auto n = v->asNumber()) return *n != 0;
    if (const std::string* s = v->asString()) {
        std::string_view t(*s);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        if (!t.empty() && (t.front() == 'Y' || t.front() == 'y' || t.front() == 'T' || t.front() == 't')) return true;
        return KavloUpdateFeed::integerValue(t) != 0;
    }
    return false;
}

bool isRegularFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
}

const char* flag(bool b) { return b ? "1" : "0"; }

}  // namespace

KavloUpdateOptions KavloUpdateOptions::fromDeployment(const Deployment& deployment, ClockPtr clock) {
    KavloUpdateOptions o;
    o.updatesFolder = deployment.path(KavloUpdate::kUpdatesFolder).string();
    o.clock = std::move(clock);
    o.caFile = deployment.caFile().value_or("");
    o.fetchTimeout = deployment.fetchTimeout();
    o.downloadTimeout = deployment.packageTimeout();
    o.maxPlist = deployment.maxPlist();
    o.maxPackage = deployment.maxPackage();
    o.limits = HTTPHeaderLimits::fromDeployment(deployment);
    return o;
}

std::string KavloUpdate::feedAddress(const Deployment& deployment) {
    std::string prefix = deployment.updateFeedPrefix();
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (!prefix.empty() && prefix.front() != '/') prefix.insert(prefix.begin(), '/');
    return "https://" + deployment.updateFeedHost() + prefix + kFeedPathEnding;
}

KavloUpdate::KavloUpdate(std::shared_ptr<PersistentData> persistentData, std::string metaPath,
                         KavloUpdateDelegate* delegate, KavloUpdateOptions options)
    : persistentData_(std::move(persistentData)),
      metaFilePath_(std::move(metaPath)),
      delegate_(delegate),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : Clock::system()),
      currentPackageVersion_(options_.currentPackageVersion.empty() ? BuildInfo::packageVersion()
                                                                    : options_.currentPackageVersion),
      shortVersion_(options_.shortVersion.empty() ? BuildInfo::shortVersion() : options_.shortVersion),
      taskQueue_(DispatchQueue::create("kavloUpdateQueue")),
      downloadTaskQueue_(DispatchQueue::create("kavloUpdateDownloadQueue")),
      feedExchange_(
          HTTPExchange::create(taskQueue_, HTTPExchangeOptions{clock_, options_.ioContext, options_.caFile})) {
    if (persistentData_) {
        if (auto stored = persistentData_->secureDictionaryForKey(kStoreKey)) {
            const Value v(*stored);
            autoCheck_ = truthValue(v.find(kAutoCheckKey));
            autoDownload_ = truthValue(v.find(kAutoDownloadKey));
        }
    }
    removeStaleTemporaryFiles();
    loadDownloadInfo();
    loadUpdateInfo();
}

KavloUpdate::~KavloUpdate() {
    shutdown();
    // Both queues are stopped: nothing else touches the download's state now, and the feed
    // exchange's cancelled completion never runs.
    download_.reset();
    digest_.reset();
    downloadEntry_.reset();
}

void KavloUpdate::shutdown() {
    taskQueue_->shutdown();
    downloadTaskQueue_->shutdown();
}

std::string KavloUpdate::indexPath() const { return options_.updatesFolder + "/" + kIndexFileName; }

std::string KavloUpdate::packagePath(const std::string& version) const {
    return options_.updatesFolder + "/" + KavloUpdateFeed::packageFileName(version);
}

// A download cut short by a crash leaves its temporary file; nothing else ever reads it.
void KavloUpdate::removeStaleTemporaryFiles() {
    std::error_code ec;
    std::filesystem::directory_iterator it(options_.updatesFolder, ec);
    if (ec) return;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        const bool temporary = (name.rfind(".KavloUpdate_", 0) == 0 && name.find(".pkg.tmp-") != std::string::npos) ||
                               name.rfind(std::string(".") + kIndexFileName + ".tmp-", 0) == 0;
        if (!temporary || entry.symlink_status(ec).type() != std::filesystem::file_type::regular) continue;
        log::info("KavloUpdate: removing an unfinished download: ", name);
        std::filesystem::remove(entry.path(), ec);
    }
}

void KavloUpdate::loadDownloadInfo() {
    std::string bytes;
    if (AtomicFile::read(indexPath(), options_.maxPlist, bytes)) return;
    PropertyListLimits limits;
    limits.maxBytes = options_.maxPlist;
    auto list = KavloUpdateFeed::parseIndex(bytes, limits);
    if (!list) {
        log::info("KavloUpdate: download index ignored: not a list of entries");
        return;
    }
    MutexLock lock(mutex_);
    downloadInfo_ = Dictionary{{KavloUpdateFeed::kIndexKey, Value(std::move(*list))}};
}

void KavloUpdate::loadUpdateInfo() {
    MutexLock lock(mutex_);
    updateInfo_ = KavloUpdateStatus();
    if (!downloadInfo_) return;
    const auto it = downloadInfo_->find(KavloUpdateFeed::kIndexKey);
    if (it == downloadInfo_->end() || !it->second.asArray()) return;
    for (const Value& item : *it->second.asArray()) {
        auto entry = KavloUpdateFeed::readEntry(item, KavloUpdateFeed::Source::kIndex);
        if (!entry || !isValidUpdate(*entry, KavloUpdateFeed::Source::kIndex) || !isNewerUpdateLocked(*entry)) {
            continue;
        }
        updateInfo_.updateAvailable = true;
        updateInfo_.updateDownloaded = true;
        updateInfo_.downloadProgress = 100;
        updateInfo_.updateVersion = entry->version;
        updateInfo_.updateShortVersion = entry->shortVersion;
        updateInfo_.updatePath = entry->path;
        updateInfo_.releaseNotes = entry->releaseNotes;
    }
}

bool KavloUpdate::isValidUpdate(const KavloUpdateEntry& entry, KavloUpdateFeed::Source source) const {
    if (!KavloUpdateFeed::isValidUpdate(entry, currentPackageVersion_)) return false;
    if (source == KavloUpdateFeed::Source::kFeed) return true;
    // An index entry is shown only while it names its own package and that file is there.
    return entry.path == packagePath(entry.version) && isRegularFile(entry.path);
}

bool KavloUpdate::isNewerUpdateLocked(const KavloUpdateEntry& entry) const {
    const std::int64_t v = KavloUpdateFeed::integerValue(entry.version);
    const std::int64_t u = updateInfo_.updateVersion ? KavloUpdateFeed::integerValue(*updateInfo_.updateVersion) : 0;
    return v > u || (v == u && !updateInfo_.updateDownloaded);
}

// ---- checks

void KavloUpdate::checkForUpdateNow() {
    std::weak_ptr<KavloUpdate> weak = weak_from_this();
    taskQueue_->post([weak] {
        if (auto self = weak.lock()) self->checkRemoteForUpdateAndDownload(false);
    });
}

void KavloUpdate::downloadUpdateNow() {
    std::weak_ptr<KavloUpdate> weak = weak_from_this();
    taskQueue_->post([weak] {
        if (auto self = weak.lock()) self->checkRemoteForUpdateAndDownload(true);
    });
}

void KavloUpdate::checkRemoteForUpdateAndDownload(bool download) {
    KAVLO_ASSERT_ON(taskQueue_);
    const AbsoluteTime now = clock_->absoluteNow();
    {
        MutexLock lock(mutex_);
        if (updateInfo_.checkInProgress) return;
        if (updateInfo_.updateDownloaded && updateInfo_.downloadProgress < 100) return;  // a download runs
        if (!download && updateInfo_.lastChecked && now - *updateInfo_.lastChecked < kCheckSpacing) return;
        updateInfo_.checkInProgress = true;
    }

    const auto url = URL::parse(metaFilePath_);
    if (!url || url->scheme() != "https") {
        log::error("KavloUpdate: the update feed address is not an https address: ", metaFilePath_);
        {
            MutexLock lock(mutex_);
            updateInfo_.lastChecked = now;
            updateInfo_.checkInProgress = false;
        }
        updateCheckFailed();
        return;
    }
    log::verbose("KavloUpdate: checking ", metaFilePath_, download ? " (download)" : "");
    std::weak_ptr<KavloUpdate> weak = weak_from_this();
    feedExchange_->send(feedRequest(*url, options_), [weak, download](HTTPExchangeResult result) {
        if (auto self = weak.lock()) self->feedCheckEnded(std::move(result), download);
    });
    notifyDelegate();
}

HTTPExchangeRequest KavloUpdate::feedRequest(const URL& url, const KavloUpdateOptions& options) {
    HTTPExchangeRequest r = HTTPExchangeRequest::get(url, "text/plain");
    r.limits = options.limits;
    r.limits.maxBody = static_cast<std::size_t>(options.maxPlist);
    r.sink = HTTPBodySink::memory(options.maxPlist);
    r.timeout = options.fetchTimeout;
    r.stepTimeouts = {kFeedConnectTimeout, kFeedWriteTimeout, kFeedStatusLineTimeout, kFeedHeaderLineTimeout};
    r.pieceSize = kFeedReadPieceSize;
    r.wholePieces = true;
    return r;
}

void KavloUpdate::feedCheckEnded(HTTPExchangeResult result, bool download) {
    KAVLO_ASSERT_ON(taskQueue_);
    if (!result.error) return feedReceived(result.response ? *result.response : HTTPMessage(), result.body, download);
    log::info("KavloUpdate: update check failed: ", result.error->localizedDescription(), " (", result.error->domain,
              " ", result.error->code, ")");
    {
        MutexLock lock(mutex_);
        updateInfo_.lastChecked = clock_->absoluteNow();
        updateInfo_.checkInProgress = false;
    }
    updateCheckFailed();
}

void KavloUpdate::feedReceived(const HTTPMessage& response, const std::string& body, bool downloadAsked) {
    KAVLO_ASSERT_ON(taskQueue_);
    const AbsoluteTime now = clock_->absoluteNow();
    std::optional<Dictionary> feed;
    if (response.statusCode() == 200 && !body.empty()) {
        PropertyListLimits limits;
        limits.maxBytes = options_.maxPlist;
        feed = KavloUpdateFeed::parseFeed(body, limits);
    }
    if (!feed) {
        if (response.statusCode() != 200) {
            log::info("KavloUpdate: update check failed: the update feed answered with status ", response.statusCode());
        } else if (body.empty()) {
            log::info("KavloUpdate: update check failed: the update feed answered with an empty body");
        } else {
            log::info("KavloUpdate: update check failed: the update feed is no property-list dictionary");
        }
        {
            MutexLock lock(mutex_);
            updateInfo_.lastChecked = now;
            updateInfo_.checkInProgress = false;
        }
        updateCheckFailed();
        return;
    }

    std::string reason;
    auto entry = KavloUpdateFeed::readEntry(Value(*feed), KavloUpdateFeed::Source::kFeed, &reason);
    if (!entry) log::info("KavloUpdate: feed entry refused: ", reason);
    bool download = false;
    {
        MutexLock lock(mutex_);
        failCount_ = 0;
        backoff_ = 0;
        updateInfo_.checkInProgress = false;
        updateInfo_.lastChecked = now;
        lastSyncTime_ = now;
        if (entry && isValidUpdate(*entry, KavloUpdateFeed::Source::kFeed) && isNewerUpdateLocked(*entry)) {
            updateInfo_.updateAvailable = true;
            updateInfo_.updateDownloaded = false;
            updateInfo_.downloadProgress = 0;
            updateInfo_.updateVersion = entry->version;
            updateInfo_.updateShortVersion = entry->shortVersion;
            updateInfo_.releaseNotes = entry->releaseNotes;
            updateInfo_.updatePath.reset();
            if (autoDownload_ || downloadAsked) {
                download = true;
                updateInfo_.updateDownloaded = true;
            }
        }
    }
    if (download) {
        log::info("KavloUpdate: downloading build ", entry->version);
        std::weak_ptr<KavloUpdate> weak = weak_from_this();
        downloadTaskQueue_->post([weak, e = std::move(*entry)]() mutable {
            if (auto self = weak.lock()) self->startDownload(std::move(e));
        });
    }
    // The counters were reset, so the next check moves either way.
    requestUpdate();
    notifyDelegate();
}

void KavloUpdate::updateCheckFailed() {
    {
        MutexLock lock(mutex_);
        if (failCount_ == 0) {
            failCount_ = 1;
            backoff_ = 1;
        } else if (static_cast<double>(backoff_) * kRetryUnit < kRetryCap) {
            // Fibonacci steps until the delay reaches its cap; then the counters stay put.
            const std::int64_t previous = failCount_;
            failCount_ += backoff_;
            backoff_ = previous;
        }
    }
    requestUpdate();
    notifyDelegate();
}

// ---- scheduler

void KavloUpdate::setRequestUpdateBlock(RequestUpdateBlock block) {
    MutexLock lock(mutex_);
    syncUpdate_ = std::move(block);
}

double KavloUpdate::nextSyncInterval() {
    const AbsoluteTime now = clock_->absoluteNow();
    MutexLock lock(mutex_);
    if (!autoCheck_) return kAutoCheckOffInterval;
    const double delay =
        failCount_ == 0 ? kCheckInterval : std::min(static_cast<double>(backoff_) * kRetryUnit, kRetryCap);
    return std::max(0.0, lastSyncTime_ + delay - now);
}

void KavloUpdate::sync() {
    {
        MutexLock lock(mutex_);
        lastSyncTime_ = clock_->absoluteNow();
    }
    checkForUpdateNow();
}

void KavloUpdate::requestUpdate() {
    RequestUpdateBlock block;
    {
        MutexLock lock(mutex_);
        block = syncUpdate_;
    }
    if (block) block(this);
}

void KavloUpdate::notifyDelegate() {
    if (delegate_) delegate_->didChangeUpdateStatus();
}

// ---- switches and state

void KavloUpdate::allowAutoCheck(bool allow) {
    {
        MutexLock lock(mutex_);
        autoCheck_ = allow;
    }
    persistSwitches();
    if (allow) requestUpdate();
}

void KavloUpdate::allowAutoDownload(bool allow) {
    {
        MutexLock lock(mutex_);
        autoDownload_ = allow;
    }
    persistSwitches();
}

void KavloUpdate::persistSwitches() {
    Dictionary stored;
    {
        MutexLock lock(mutex_);
        stored[kAutoCheckKey] = Value(autoCheck_);
        stored[kAutoDownloadKey] = Value(autoDownload_ ? 1.0 : 0.0);
    }
    if (persistentData_) persistentData_->updateSecureDictionary(stored, kStoreKey);
}

bool KavloUpdate::autoCheck() const {
    MutexLock lock(mutex_);
    return autoCheck_;
}

bool KavloUpdate::autoDownload() const {
    MutexLock lock(mutex_);
    return autoDownload_;
}

KavloUpdateStatus KavloUpdate::updateInfo() const {
    MutexLock lock(mutex_);
    return updateInfo_;
}

std::optional<Dictionary> KavloUpdate::downloadInfo() const {
    MutexLock lock(mutex_);
    return downloadInfo_;
}

std::int64_t KavloUpdate::failCount() const {
    MutexLock lock(mutex_);
    return failCount_;
}

std::int64_t KavloUpdate::backoff() const {
    MutexLock lock(mutex_);
    return backoff_;
}

AbsoluteTime KavloUpdate::lastSyncTime() const {
    MutexLock lock(mutex_);
    return lastSyncTime_;
}

Dictionary KavloUpdate::updateStatus() const {
    const KavloUpdateStatus s = updateInfo();
    Dictionary d;
    d["currentPackageVersion"] = Value(shortVersion_ + " (" + currentPackageVersion_ + ")");
    d["checkInProgress"] = Value(flag(s.checkInProgress));
    d["updateAvailable"] = Value(flag(s.updateAvailable));
    d["updateDownloaded"] = Value(flag(s.updateDownloaded));
    d["downloadProgress"] = Value(formatF(s.downloadProgress));
    d["lastChecked"] = Value(formatF(s.lastChecked.value_or(0)));
    if (s.updateVersion) d["updateVersion"] = Value(*s.updateVersion);
    if (s.updateShortVersion) d["updateShortVersion"] = Value(*s.updateShortVersion);
    if (s.updatePath) d["updatePath"] = Value(*s.updatePath);
    if (!s.releaseNotes.empty()) {
        Array notes;
        for (const auto& note : s.releaseNotes) notes.emplace_back(note);
        d["releaseNotes"] = Value(std::move(notes));
    }
    return d;
}

// ---- package download (download queue)

void KavloUpdate::startDownload(KavloUpdateEntry entry) {
    KAVLO_ASSERT_ON(downloadTaskQueue_);
    if (download_) {
        log::info("KavloUpdate: a download is under way already");
        return;
    }
    const auto url = URL::parse(entry.path);
    downloadEntry_ = std::move(entry);
    if (!url) return downloadFailed("bad package address");
    // Packages come over verified TLS only (the feed refuses other entries anyway).
    if (url->scheme() != "https") return downloadFailed("package address is not https");

    HTTPExchangeRequest r = HTTPExchangeRequest::get(*url, "application/octet-stream");
    r.sink = HTTPBodySink::file(packagePath(downloadEntry_->version), options_.maxPackage, 0644);
    // A body read has no time-out of its own: a stalled server ends at the overall one.
    r.timeout = options_.downloadTimeout;
    r.stepTimeouts = {kDownloadConnectTimeout, kDownloadHeaderTimeout, kDownloadHeaderTimeout, kDownloadHeaderTimeout};
    r.statusLineMaximum = kStatusLineMaximum;
    r.limits = options_.limits;
    r.pieceSize = kDownloadPieceSize;
    std::weak_ptr<KavloUpdate> weak = weak_from_this();
    r.onHeader = [weak](const HTTPMessage& response, const HTTPBodyFraming& framing) -> OptError {
        auto self = weak.lock();
        return self ? self->packageHeader(response, framing) : std::nullopt;
    };
    r.onBody = [weak](std::string_view piece, const HTTPBodyFraming& framing) -> OptError {
        if (auto self = weak.lock()) self->packagePiece(piece, framing);
        return std::nullopt;
    };

    download_ = HTTPExchange::create(downloadTaskQueue_, {clock_, options_.ioContext, options_.caFile});
    const HTTPExchange* download = download_.get();
    download_->send(std::move(r), [weak, download](HTTPExchangeResult result) {
        auto self = weak.lock();
        if (self && self->download_.get() == download) self->downloadDidEnd(std::move(result));
    });
}

OptError KavloUpdate::packageHeader(const HTTPMessage& response, const HTTPBodyFraming& framing) {
    KAVLO_ASSERT_ON(downloadTaskQueue_);
    if (auto refused = packageReplyError(response, framing)) return refused;
    std::error_code ec;
    std::filesystem::create_directories(options_.updatesFolder, ec);
    if (downloadEntry_ && downloadEntry_->sha256) digest_.emplace();
    return std::nullopt;
}

void KavloUpdate::packagePiece(std::string_view piece, const HTTPBodyFraming& framing) {
    KAVLO_ASSERT_ON(downloadTaskQueue_);
    if (digest_) digest_->update(piece);
    const auto progress = downloadProgress(framing);
    if (!progress) return;
    {
        MutexLock lock(mutex_);
        updateInfo_.downloadProgress = *progress;
    }
    if (!framing.isComplete()) notifyDelegate();
}

void KavloUpdate::downloadDidEnd(HTTPExchangeResult result) {
    KAVLO_ASSERT_ON(downloadTaskQueue_);
    if (result.error) return downloadFailed(result.error->localizedDescription());
    storePackage(std::move(result.file));
}

void KavloUpdate::storePackage(std::unique_ptr<AtomicFileWriter> packageFile) {
    KAVLO_ASSERT_ON(downloadTaskQueue_);
    if (!packageFile || !downloadEntry_) return downloadFailed("nothing to store");
    const std::string path = packagePath(downloadEntry_->version);

    if (digest_) {
        const std::string actual = crypto::hexEncode(digest_->final(), crypto::HexCase::Lower);
        if (actual != *downloadEntry_->sha256) {
            packageFile->discard();
            return downloadFailed("the package's SHA-256 differs from the feed's");
        }
    }
    std::optional<Dictionary> previous;
    {
        MutexLock lock(mutex_);
        previous = downloadInfo_;
    }
    // A file an older index entry names stays, whatever happens to this download.
    auto referenced = [&] {
        if (!previous) return false;
        const auto it = previous->find(KavloUpdateFeed::kIndexKey);
        const Array* list = it == previous->end() ? nullptr : it->second.asArray();
        if (!list) return false;
        return std::any_of(list->begin(), list->end(), [&](const Value& v) {
            const std::string* p = v.stringFor(KavloUpdateFeed::kPathKey);
            return p && *p == path;
        });
    };
    auto removeOurs = [&] {
        std::error_code ec;
        if (!referenced()) std::filesystem::remove(path, ec);
    };

    if (auto e = packageFile->commit()) {
        removeOurs();
        return downloadFailed("cannot store the package: " + e->localizedDescription());
    }

    Dictionary stored = downloadEntry_->raw;
    stored[KavloUpdateFeed::kPathKey] = Value(path);
    Dictionary index = previous ? *previous : Dictionary{{KavloUpdateFeed::kIndexKey, Value(Array{})}};
    Value& list = index[KavloUpdateFeed::kIndexKey];
    if (!list.asArray()) list = Value(Array{});
    list.asArray()->push_back(Value(std::move(stored)));
    if (auto e = AtomicFile::write(indexPath(), PropertyList::toXML(Value(index)), 0644)) {
        removeOurs();
        return downloadFailed("cannot write the download index: " + e->localizedDescription());
    }

    log::info("KavloUpdate: build ", downloadEntry_->version, " stored");
    {
        MutexLock lock(mutex_);
        downloadInfo_ = std::move(index);
        updateInfo_.updateDownloaded = true;
        updateInfo_.downloadProgress = 100;
        updateInfo_.updatePath = path;
    }
    endDownload();
    notifyDelegate();
}

void KavloUpdate::downloadFailed(const std::string& why) {
    KAVLO_ASSERT_ON(downloadTaskQueue_);
    log::info("KavloUpdate: download failed: ", why);
    {
        MutexLock lock(mutex_);
        updateInfo_.checkInProgress = false;
        updateInfo_.updateDownloaded = false;
        updateInfo_.downloadProgress = 0;
        updateInfo_.updatePath.reset();
    }
    endDownload();
    // "downloading" became "available": the applications are told.
    notifyDelegate();
}

void KavloUpdate::endDownload() {
    KAVLO_ASSERT_ON(downloadTaskQueue_);
    download_.reset();
    digest_.reset();
    downloadEntry_.reset();
}

}  // namespace kavlo
