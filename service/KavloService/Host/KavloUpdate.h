#pragma once

// The self-updater: checks the update feed over verified HTTPS, decides whether its entry is a
// valid and newer package, downloads that package into the updates folder when downloading is
// allowed or asked for, and keeps the state the "status" reply shows. A member of the
// scheduler; the control commands start checks and set its two switches (kept in the store
// under "UINFO").
//
// Checks, feed replies and their state changes run on "kavloUpdateQueue"; the package download's
// socket events on "kavloUpdateDownloadQueue", which owns the download. The status record,
// switches and counters are read under one lock from any thread.
//
// The package is streamed to a temporary file in the updates folder (capped in size, checked
// against the feed's SHA-256 when it gives one) and renamed into place only when whole; then the
// download index is rewritten atomically. Any other end of the download (an answer other than
// 200, a cut or stalled body, a failed write) leaves no file and goes back to "available".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/HTTPBodyFraming.h"
#include "common/HTTPMessage.h"
#include "platform/base/Mutex.h"
#include "platform/base/Value.h"
#include "platform/crypto/Crypto.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/file/AtomicFileWriter.h"
#include "platform/net/AsyncSocket.h"
#include "service/KavloService/Base/HTTPExchange.h"
#include "service/KavloService/Base/SyncProtocol.h"
#include "service/KavloService/Host/KavloUpdateFeed.h"

namespace kavlo {

class Deployment;
class PersistentData;

// The state shown to the applications.
struct KavloUpdateStatus {
    bool checkInProgress = false;
    bool updateAvailable = false;
    // The download of that package has started (progress below 100) or finished (100).
    bool updateDownloaded = false;
    // 0 nothing downloaded; the fraction received (0 to 1) while downloading; 100 once stored.
    double downloadProgress = 0;
    std::optional<AbsoluteTime> lastChecked;
    std::optional<std::string> updateVersion;
    std::optional<std::string> updateShortVersion;
    std::optional<std::string> updatePath;
    std::vector<std::string> releaseNotes;
};

class KavloUpdateDelegate {
public:
    virtual ~KavloUpdateDelegate() = default;
    // A visible state change; called on the updater's queues, never under its lock.
    virtual void didChangeUpdateStatus() {}
};

struct KavloUpdateOptions {
    std::string updatesFolder;                         // "/Library/Kavlo/Updates" below KAVLO_ROOT (required)
    std::string currentPackageVersion;                 // empty: BuildInfo::packageVersion()
    std::string shortVersion;                          // empty: BuildInfo::shortVersion()
    ClockPtr clock;                                    // null: the system clock
    IoContextPtr ioContext;                            // null: the shared pool
    std::string caFile;                                // extra trust anchors (KAVLO_CA_FILE)
    double fetchTimeout = 120;                         // the feed exchange as a whole (KAVLO_FETCH_TIMEOUT)
    double downloadTimeout = 120;                      // the package exchange as a whole (KAVLO_PACKAGE_TIMEOUT)
    std::uint64_t maxPlist = 10 * 1024 * 1024;         // the feed and the index (KAVLO_MAX_PLIST)
    std::uint64_t maxPackage = 1024ull * 1024 * 1024;  // KAVLO_MAX_PACKAGE
    HTTPHeaderLimits limits;                           // header lines and fields

    static KavloUpdateOptions fromDeployment(const Deployment& deployment, ClockPtr clock = nullptr);
};

class KavloUpdate : public SyncProtocol, public std::enable_shared_from_this<KavloUpdate> {
public:
    static constexpr const char* kUpdatesFolder = "/Library/Kavlo/Updates";
    static constexpr const char* kIndexFileName = "ProductionUpdateInfo.plist";
    static constexpr const char* kFeedPathEnding = "/macosx/ProductionUpdateInfo.plist";
    static constexpr const char* kStoreKey = "UINFO";
    static constexpr const char* kAutoCheckKey = "ACHECK";
    static constexpr const char* kAutoDownloadKey = "ADOWN";

    static constexpr double kCheckSpacing = 30;  // a check without download waits this long
    static constexpr double kCheckInterval = 14400;
    static constexpr double kRetryUnit = 120;
    static constexpr double kRetryCap = 3600;
    static constexpr double kAutoCheckOffInterval = 65535;
    static constexpr double kDownloadConnectTimeout = 30;
    // The feed check's steps, on the clock, and its body reads.
    static constexpr double kFeedConnectTimeout = 15;
    static constexpr double kFeedWriteTimeout = 30;
    static constexpr double kFeedStatusLineTimeout = 60;
    static constexpr double kFeedHeaderLineTimeout = 30;
    static constexpr std::size_t kFeedReadPieceSize = 524288;
    static constexpr double kDownloadHeaderTimeout = 30;
    static constexpr std::size_t kStatusLineMaximum = 1024;
    static constexpr std::size_t kDownloadPieceSize = 1048576;

    // "https://HOST" + prefix + "/macosx/ProductionUpdateInfo.plist" from the settings.
    static std::string feedAddress(const Deployment& deployment);

    // A package reply's header: only a 200 with a body carries the package.
    static OptError packageReplyError(const HTTPMessage& response, const HTTPBodyFraming& framing);
    // How far the package has come, from 0 to 1; none where the length is not known up front.
    static std::optional<double> downloadProgress(const HTTPBodyFraming& framing);

    // The delegate outlives the updater's work: its owner calls shutdown() before it goes (a task
    // under way holds the updater itself alive). Reads the switches from the store and the
    // download index from the updates folder.
    KavloUpdate(std::shared_ptr<PersistentData> persistentData, std::string metaPath, KavloUpdateDelegate* delegate,
                KavloUpdateOptions options);
    ~KavloUpdate() override;
    KavloUpdate(const KavloUpdate&) = delete;
    KavloUpdate& operator=(const KavloUpdate&) = delete;

    // Lets the queued work finish and takes no more, so no delegate call comes after it returns.
    // Called from outside the updater's queues; safe to call more than once.
    void shutdown();

    // Queue a check and return; the second downloads a valid, newer package whatever
    // autoDownload says.
    void checkForUpdateNow();
    void downloadUpdateNow();
    // Set and persist a switch.
    void allowAutoCheck(bool allow);
    void allowAutoDownload(bool allow);
    bool autoCheck() const;
    bool autoDownload() const;

    // The state as the "status" reply shows it: strings, and the release notes as a list.
    Dictionary updateStatus() const;
    KavloUpdateStatus updateInfo() const;

    const std::string& metaFilePath() const { return metaFilePath_; }
    const std::string& currentPackageVersion() const { return currentPackageVersion_; }
    // The download index in memory; none when there is no usable index yet.
    std::optional<Dictionary> downloadInfo() const;
    std::string indexPath() const;
    // The local file of a build version (digits only).
    std::string packagePath(const std::string& version) const;
    std::int64_t failCount() const;
    std::int64_t backoff() const;
    AbsoluteTime lastSyncTime() const;
    const DispatchQueuePtr& taskQueue() const { return taskQueue_; }
    const DispatchQueuePtr& downloadTaskQueue() const { return downloadTaskQueue_; }

    // Scheduler member.
    void setRequestUpdateBlock(RequestUpdateBlock block) override;
    double nextSyncInterval() override;
    void sync() override;

    // The feed check's request for `url`: a GET with its Host and "Accept: text/plain", the
    // header limits, the body capped at maxPlist, the whole exchange within fetchTimeout.
    static HTTPExchangeRequest feedRequest(const URL& url, const KavloUpdateOptions& options);

private:
    void loadDownloadInfo();
    void loadUpdateInfo();
    void removeStaleTemporaryFiles();
    // Valid for this installation, and (for an index entry) naming its own stored package.
    bool isValidUpdate(const KavloUpdateEntry& entry, KavloUpdateFeed::Source source) const;
    // Under the lock.
    bool isNewerUpdateLocked(const KavloUpdateEntry& entry) const REQUIRES(mutex_);
    void checkRemoteForUpdateAndDownload(bool download);
    void updateCheckFailed();
    void persistSwitches();
    void requestUpdate();
    void notifyDelegate();
    // The feed check's end (task queue).
    void feedCheckEnded(HTTPExchangeResult result, bool download);
    void feedReceived(const HTTPMessage& response, const std::string& body, bool downloadAsked);

    // Download queue only.
    void startDownload(KavloUpdateEntry entry);
    OptError packageHeader(const HTTPMessage& response, const HTTPBodyFraming& framing);
    void packagePiece(std::string_view piece, const HTTPBodyFraming& framing);
    void downloadDidEnd(HTTPExchangeResult result);
    void storePackage(std::unique_ptr<AtomicFileWriter> packageFile);
    void downloadFailed(const std::string& why);
    void endDownload();

    const std::shared_ptr<PersistentData> persistentData_;
    const std::string metaFilePath_;
    KavloUpdateDelegate* const delegate_;
    const KavloUpdateOptions options_;
    const ClockPtr clock_;
    const std::string currentPackageVersion_;
    const std::string shortVersion_;
    const DispatchQueuePtr taskQueue_;
    const DispatchQueuePtr downloadTaskQueue_;

    // Its completions run on the task queue; released after the queues stop.
    const std::shared_ptr<HTTPExchange> feedExchange_;

    // Download queue only.
    std::shared_ptr<HTTPExchange> download_;
    std::optional<KavloUpdateEntry> downloadEntry_;
    std::optional<crypto::Sha256> digest_;

    mutable Mutex mutex_;  // everything below
    KavloUpdateStatus updateInfo_ GUARDED_BY(mutex_);
    bool autoCheck_ GUARDED_BY(mutex_) = true;
    bool autoDownload_ GUARDED_BY(mutex_) = true;
    std::optional<Dictionary> downloadInfo_ GUARDED_BY(mutex_);
    RequestUpdateBlock syncUpdate_ GUARDED_BY(mutex_);
    AbsoluteTime lastSyncTime_ GUARDED_BY(mutex_) = 0;
    std::int64_t failCount_ GUARDED_BY(mutex_) = 0;
    std::int64_t backoff_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kavlo
