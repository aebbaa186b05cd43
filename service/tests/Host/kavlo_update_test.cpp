#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/log/Log.h"
#include "platform/process/Process.h"
#include "platform/value/PropertyList.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Host/KavloUpdate.h"
#include "service/KavloService/Host/KavloUpdateFeed.h"
#include "service/tests/support/AccountWorld.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/RawStandin.h"
#include "tests/standins/UpdateFeedStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using standin::RawStandin;
using standin::UpdateFeedStandin;
namespace fs = std::filesystem;

namespace {

using FeedMode = UpdateFeedStandin::FeedMode;
using PackageMode = UpdateFeedStandin::PackageMode;

// The manual clock's start (1.7e9 Unix) in seconds since 2001, as "%f" prints it.
constexpr const char* kStartText = "721692800.000000";

// Bytes that differ along the package, so a misplaced piece shows.
std::string packageBytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return s;
}

using test::eventually;

// Records every announced state change with the progress it showed.
class Recorder : public KavloUpdateDelegate {
public:
    void didChangeUpdateStatus() override {
        KavloUpdate* u = update.load();
        std::lock_guard<std::mutex> lock(mutex_);
        ++changes_;
        if (u) progress_.push_back(u->updateInfo().downloadProgress);
    }
    std::vector<double> progress() {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.clear();
    }
    std::atomic<KavloUpdate*> update{nullptr};

private:
    std::mutex mutex_;
    int changes_ = 0;
    std::vector<double> progress_;
};

std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The real store under a temporary root, the updates folder below it, and the feed stand-in
// over HTTPS from the test CA; time is a manual clock.
class KavloUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(feed.start());
        fs::create_directories(folder);
        store = makeStore();
    }
    void TearDown() override {
        update.reset();
        feed.stop();
    }

    std::shared_ptr<PersistentData> makeStore() { return test::openStore(root, clock); }

    void makeUpdater(std::string installed = "250", std::string metaPath = {}) {
        update.reset();
        KavloUpdateOptions o;
        o.updatesFolder = folder.string();
        o.currentPackageVersion = std::move(installed);
        o.shortVersion = "2.5.0";
        o.clock = clock;
        o.caFile = test::pkiFile("ca.pem");
        o.fetchTimeout = 120;
        o.downloadTimeout = 120;
        o.maxPackage = maxPackage;
        update = std::make_shared<KavloUpdate>(store, metaPath.empty() ? feed.feedURL() : metaPath, &recorder, o);
        recorder.update = update.get();
        update->setRequestUpdateBlock([this](SyncProtocol*) { ++replans; });
    }

    void publish(std::string version, std::size_t size = 3000000) {
        UpdateFeedStandin::Package p;
        p.version = std::move(version);
        p.bytes = packageBytes(size);
        p.releaseNotes = {"Faster filtering", "Fixes & more"};
        feed.publish(p);
        published = p;
    }

    // Neither checking nor downloading.
    bool settled() {
        const auto s = update->updateInfo();
        return !s.checkInProgress && !(s.updateDownloaded && s.downloadProgress < 100);
    }
    void waitSettled() {
        update->taskQueue()->sync([] {});
        ASSERT_TRUE(eventually([&] { return settled(); })) << "the check never ended";
        update->downloadTaskQueue()->sync([] {});
        update->taskQueue()->sync([] {});
    }
    void check() {
        update->checkForUpdateNow();
        waitSettled();
    }
    void checkAndDownload() {
        update->downloadUpdateNow();
        waitSettled();
    }
    std::string status(const std::string& key) {
        const auto d = update->updateStatus();
        auto it = d.find(key);
        return it == d.end() ? "<absent>" : *it->second.asString();
    }
    void expectAvailableOnly(const std::string& version) {
        const auto s = update->updateInfo();
        EXPECT_TRUE(s.updateAvailable);
        EXPECT_FALSE(s.updateDownloaded);
        EXPECT_EQ(s.downloadProgress, 0);
        EXPECT_FALSE(s.updatePath);
        EXPECT_EQ(s.updateVersion, version);
        EXPECT_FALSE(s.checkInProgress);
    }
    void expectDownloaded(const std::string& version) {
        const auto s = update->updateInfo();
        EXPECT_TRUE(s.updateAvailable);
        EXPECT_TRUE(s.updateDownloaded);
        EXPECT_EQ(s.downloadProgress, 100);
        EXPECT_EQ(s.updateVersion, version);
        EXPECT_EQ(s.updatePath, update->packagePath(version));
    }
    // The index entries' versions and paths, read by Python's plistlib.
    std::string indexByPython() {
        ProcessOptions o;
        o.program = "python3";
        o.arguments = {"-c",
                       "import plistlib,sys\n"
                       "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                       "for e in d['KavloUpdateIndex']:\n"
                       "    print(e['KavloUpdateVersion'], e['KavloUpdatePath'], e.get('KavloUpdateShortVersion'),"
                       " '|'.join(e.get('KavloUpdateReleaseNotes', [])))\n",
                       update->indexPath()};
        o.timeoutSeconds = 30;
        auto r = Process::runSync(o);
        EXPECT_TRUE(r.succeeded()) << r.standardError;
        return r.standardOutput;
    }
    std::string fileText(const std::string& path) { return test::readFile(path); }

    test::TempRoot root;
    fs::path folder = root.under("/Library/Kavlo/Updates");
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    UpdateFeedStandin feed{{test::pkiFile("server-chain.pem"), test::pkiFile("server.key"), "/kavlo"}};
    std::shared_ptr<PersistentData> store;
    Recorder recorder;
    std::atomic<int> replans{0};
    std::uint64_t maxPackage = 64 * 1024 * 1024;
    UpdateFeedStandin::Package published;
    std::shared_ptr<KavloUpdate> update;
};

// ---- the main path

TEST_F(KavloUpdateTest, NewerBuildIsFoundAndDownloadedWithProgress) {
    publish("251");
    makeUpdater("250");
    check();

    expectDownloaded("251");
    const std::string path = update->packagePath("251");
    EXPECT_EQ(path, (folder / "KavloUpdate_251.pkg").string());
    EXPECT_EQ(fileText(path), published.bytes);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(folderNames(folder), (std::vector<std::string>{"KavloUpdate_251.pkg", "ProductionUpdateInfo.plist"}));

    // Progress: fractions below 1 as the body arrives, then 100 once stored.
    auto progress = recorder.progress();
    std::vector<double> fractions;
    for (double p : progress) {
        if (p > 0 && p < 1) fractions.push_back(p);
    }
    EXPECT_GE(fractions.size(), 2u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);

    EXPECT_EQ(indexByPython(), "251 " + path + " 2.5.1 Faster filtering|Fixes & more\n");
    const auto requests = feed.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/kavlo/macosx/ProductionUpdateInfo.plist");
    EXPECT_EQ(requests[0].header("Accept"), "text/plain");
    EXPECT_EQ(requests[0].header("Host"), feed.host());
    EXPECT_EQ(requests[1].path, "/packages/KavloUpdate_251.pkg");
    EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");
    EXPECT_EQ(update->failCount(), 0);

    const auto d = update->updateStatus();
    EXPECT_EQ(status("downloadProgress"), "100.000000");
    EXPECT_EQ(status("updatePath"), path);
    EXPECT_EQ(status("lastChecked"), kStartText);
    ASSERT_TRUE(d.at("releaseNotes").asArray());
    EXPECT_EQ(d.at("releaseNotes"), Value(Array{Value("Faster filtering"), Value("Fixes & more")}));

    // The same build again: not newer, the state stays downloaded and nothing is fetched again.
    clock->advance(30);
    check();
    expectDownloaded("251");
    EXPECT_EQ(feed.packageRequests(), 1u);
}

TEST_F(KavloUpdateTest, SameBuildIsUpToDate) {
    publish("250");
    makeUpdater("250");
    check();
    const auto s = update->updateInfo();
    EXPECT_FALSE(s.updateAvailable);
    EXPECT_FALSE(s.updateVersion);
    EXPECT_EQ(status("updateAvailable"), "0");
    EXPECT_EQ(status("lastChecked"), kStartText);
    EXPECT_EQ(feed.packageRequests(), 0u);
    EXPECT_EQ(update->failCount(), 0);
}

// ---- which feed entries count (downloading off, so only the decision shows)

struct EntryCase {
    const char* name;
    const char* installed;
    std::string version;
    std::optional<std::string> force;
    std::optional<std::string> path;  // KavloUpdatePath instead of the stand-in's
    bool available;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

const EntryCase kEntryCases[] = {
    {"newer", "250", "251", std::nullopt, std::nullopt, true},
    {"same_even_forced", "250", "250", "1", std::nullopt, false},
    {"older_forced", "250", "249", "1", std::nullopt, true},
    {"older", "250", "249", std::nullopt, std::nullopt, false},
    {"older_forced_other_text", "250", "249", "yes", std::nullopt, false},
    {"leading_zero_same_number_forced", "250", "0250", "1", std::nullopt, true},
    {"eighteen_digits", "250", "123456789012345678", std::nullopt, std::nullopt, true},
    {"nineteen_digits", "250", "1234567890123456789", std::nullopt, std::nullopt, false},
    {"path_climbing_version", "250", "../x", "1", std::nullopt, false},
    {"version_with_letters", "250", "251a", std::nullopt, std::nullopt, false},
    {"empty_version_forced", "250", "", "1", std::nullopt, false},
    {"plain_http_package", "250", "251", std::nullopt, std::string("http://127.0.0.1:1/KavloUpdate_251.pkg"), false},
    {"not_an_address", "250", "251", std::nullopt, std::string("/tmp/KavloUpdate_251.pkg"), false},
};

class EntryTest : public KavloUpdateTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryTest, DecidesAvailability) {
    const auto& c = GetParam();
    UpdateFeedStandin::Package p;
    p.version = c.version;
    p.force = c.force;
    p.path = c.path;
    p.bytes = "pkg";
    feed.publish(p);
    makeUpdater(c.installed);
    update->allowAutoDownload(false);
    check();
    const auto s = update->updateInfo();
    EXPECT_EQ(s.updateAvailable, c.available);
    EXPECT_EQ(s.updateVersion, c.available ? std::optional<std::string>(c.version) : std::nullopt);
    EXPECT_FALSE(s.updateDownloaded);
    EXPECT_EQ(feed.packageRequests(), 0u);
    // A refused entry is still a successful check.
    EXPECT_EQ(update->failCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Feeds, EntryTest, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KavloUpdateTest, PathClimbingVersionWritesNothing) {
    UpdateFeedStandin::Package p;
    p.version = "../../../../x";
    p.force = "1";
    p.bytes = "not for you";
    feed.publish(p);
    makeUpdater("250");
    checkAndDownload();
    EXPECT_FALSE(update->updateInfo().updateAvailable);
    EXPECT_EQ(feed.packageRequests(), 0u);
    EXPECT_TRUE(folderNames(folder).empty());
    EXPECT_FALSE(fs::exists(root.path() / "x"));
}

// The reader's own rules, without a server.
TEST(KavloUpdateFeedTest, ReadsEntriesStrictly) {
    const std::string digest(64, 'A');
    Dictionary good = dict({{"KavloUpdateVersion", "251"},
                            {"KavloUpdatePath", "https://u.test/p.pkg"},
                            {"KavloUpdateSHA256", Value(digest)},
                            {"KavloUpdateReleaseNotes", Value(Array{Value("a"), Value(3), Value("b")})},
                            {"KavloUpdateForce", "1"}});
    auto e = KavloUpdateFeed::readEntry(Value(good), KavloUpdateFeed::Source::kFeed);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sha256, std::string(64, 'a'));
    EXPECT_EQ(e->releaseNotes, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(e->force);

    struct Bad {
        const char* key;
        Value value;
    };
    const Bad bad[] = {
        {"KavloUpdateVersion", Value(251)},  // a number, not text
        {"KavloUpdateSHA256", Value(std::string(63, 'a'))},
        {"KavloUpdateSHA256", Value(std::string(63, 'a') + "g")},
        {"KavloUpdatePath", Value("https://user@u.test/p.pkg")},
        {"KavloUpdatePath", Value("HTTP://u.test/p.pkg")},
    };
    for (const auto& b : bad) {
        Dictionary d = good;
        d[b.key] = b.value;
        EXPECT_FALSE(KavloUpdateFeed::readEntry(Value(d), KavloUpdateFeed::Source::kFeed)) << b.key;
    }
    // An index entry names its local file.
    Dictionary local = good;
    local["KavloUpdatePath"] = Value("/Library/Kavlo/Updates/KavloUpdate_251.pkg");
    EXPECT_TRUE(KavloUpdateFeed::readEntry(Value(local), KavloUpdateFeed::Source::kIndex));
    EXPECT_FALSE(KavloUpdateFeed::readEntry(Value(local), KavloUpdateFeed::Source::kFeed));

    EXPECT_EQ(KavloUpdateFeed::integerValue("  -12abc"), -12);
    EXPECT_EQ(KavloUpdateFeed::integerValue("abc"), 0);
    EXPECT_EQ(KavloUpdateFeed::integerValue("99999999999999999999"), INT64_MAX);
}

// ---- when a check runs

TEST_F(KavloUpdateTest, ChecksAreSpacedButADownloadRequestIsNot) {
    publish("250");
    makeUpdater("250");
    check();
    clock->advance(10);
    check();
    EXPECT_EQ(feed.feedRequests(), 1u) << "a check 10 s after the last one ran";
    checkAndDownload();
    EXPECT_EQ(feed.feedRequests(), 2u) << "a download request was held back";
    clock->advance(30);
    check();
    EXPECT_EQ(feed.feedRequests(), 3u);
}

TEST_F(KavloUpdateTest, NoCheckWhileADownloadRuns) {
    publish("251");
    feed.setPackageMode(PackageMode::kStallMidBody);
    makeUpdater("250");
    update->checkForUpdateNow();
    update->taskQueue()->sync([] {});
    ASSERT_TRUE(eventually([&] { return update->updateInfo().downloadProgress > 0; }));
    clock->advance(31);
    update->checkForUpdateNow();
    update->downloadUpdateNow();
    update->taskQueue()->sync([] {});
    EXPECT_EQ(feed.feedRequests(), 1u);
    EXPECT_TRUE(update->updateInfo().updateDownloaded);
    // The stall ends by the overall time-out (counted from the download's start).
    clock->advance(120);
    waitSettled();
    expectAvailableOnly("251");
}

// ---- cadence

TEST_F(KavloUpdateTest, RetryDelaysFollowTheFailuresAndSuccessResetsThem) {
    feed.setFeedMode(FeedMode::kNotFound);
    makeUpdater("250");
    EXPECT_EQ(update->nextSyncInterval(), 0) << "the first check is due at once";
    const double delays[] = {120, 120, 240, 360, 600, 960, 1560, 2520, 3600, 3600, 3600, 3600, 3600, 3600};
    int failures = 0;
    for (double delay : delays) {
        clock->advance(30);
        const int before = replans.load();
        update->sync();
        waitSettled();
        ++failures;
        EXPECT_EQ(update->nextSyncInterval(), delay) << "after " << failures << " failures";
        EXPECT_GT(replans.load(), before) << "a failure did not ask for a new plan";
    }
    // Counted from the last scheduled check.
    clock->advance(1000);
    EXPECT_EQ(update->nextSyncInterval(), 2600);

    feed.setFeedMode(FeedMode::kEntry);
    publish("250");
    update->sync();
    waitSettled();
    EXPECT_EQ(update->failCount(), 0);
    EXPECT_EQ(update->nextSyncInterval(), 14400);
}

TEST_F(KavloUpdateTest, AFailedCheckIsLoggedWithWhatHappened) {
    std::mutex logMutex;
    std::vector<std::string> lines;
    log::resetSinks();
    log::addCallbackSink([&](log::Level, const std::string& line) {
        if (line.find("update check failed") == std::string::npos) return;
        std::lock_guard lock(logMutex);
        lines.push_back(line);
    });
    struct SinkRemover {
        ~SinkRemover() { log::resetSinks(); }
    } sinkRemover;
    const auto failureLine = [&] {
        std::lock_guard lock(logMutex);
        return lines.size() == 1 ? lines[0] : ::testing::PrintToString(lines);
    };
    const auto clearLines = [&] {
        std::lock_guard lock(logMutex);
        lines.clear();
    };
    makeUpdater("250");

    struct Case {
        FeedMode mode;
        const char* logged;
    };
    const Case cases[] = {
        {FeedMode::kNotFound, "answered with status 404"},
        {FeedMode::kNotPlist, "no property-list dictionary"},
        {FeedMode::kEmpty, "empty body"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.logged);
        clearLines();
        feed.setFeedMode(k.mode);
        clock->advance(30);  // past the spacing of checks
        check();
        EXPECT_NE(failureLine().find(k.logged), std::string::npos) << failureLine();
    }

    // A server whose certificate the check does not trust: the connection's own words, not just
    // its host and a number.
    RawStandin::Options o;
    o.tls = true;
    o.certificateChainFile = test::pkiFile("untrusted-chain.pem");
    o.keyFile = test::pkiFile("untrusted.key");
    RawStandin untrusted(o);
    untrusted.setHandler(RawStandin::respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(untrusted.start());
    makeUpdater("250", untrusted.url(std::string("/kavlo") + UpdateFeedStandin::kFeedEnding));
    clearLines();
    check();
    EXPECT_NE(failureLine().find("An SSL error has occurred"), std::string::npos) << failureLine();

    // Nothing listens any more.
    untrusted.stop();
    clearLines();
    clock->advance(30);
    check();
    EXPECT_NE(failureLine().find("Could not connect"), std::string::npos) << failureLine();
}

TEST_F(KavloUpdateTest, AutomaticCheckOffNeverFallsDue) {
    publish("250");
    makeUpdater("250");
    update->sync();
    waitSettled();
    clock->advance(100);
    EXPECT_EQ(update->nextSyncInterval(), 14300);

    const int before = replans.load();
    update->allowAutoCheck(false);
    EXPECT_EQ(update->nextSyncInterval(), 65535);
    clock->advance(20000);
    EXPECT_EQ(update->nextSyncInterval(), 65535);
    EXPECT_EQ(replans.load(), before) << "switching off re-planned";

    update->allowAutoCheck(true);
    EXPECT_EQ(replans.load(), before + 1);
    EXPECT_EQ(update->nextSyncInterval(), 0) << "due from the last check, which is long past";
}

// ---- the status dictionary

TEST_F(KavloUpdateTest, StatusDictionaryTexts) {
    makeUpdater("250");
    EXPECT_EQ(update->updateStatus(), dict({{"currentPackageVersion", "2.5.0 (250)"},
                                            {"checkInProgress", "0"},
                                            {"updateAvailable", "0"},
                                            {"updateDownloaded", "0"},
                                            {"downloadProgress", "0.000000"},
                                            {"lastChecked", "0.000000"}}));

    publish("251");
    update->allowAutoDownload(false);
    clock->advance(0.25);
    check();
    EXPECT_EQ(update->updateStatus(),
              dict({{"currentPackageVersion", "2.5.0 (250)"},
                    {"checkInProgress", "0"},
                    {"updateAvailable", "1"},
                    {"updateDownloaded", "0"},
                    {"downloadProgress", "0.000000"},
                    {"lastChecked", "721692800.250000"},
                    {"updateVersion", "251"},
                    {"updateShortVersion", "2.5.1"},
                    {"releaseNotes", Value(Array{Value("Faster filtering"), Value("Fixes & more")})}}));
}

// ---- feed faults: a failed check, and a later check succeeds

struct FeedFaultCase {
    const char* name;
    FeedMode mode;
    double advance;  // clock seconds to let pass once the request is out
};

void PrintTo(const FeedFaultCase& c, std::ostream* os) { *os << c.name; }

const FeedFaultCase kFeedFaults[] = {
    {"not_found", FeedMode::kNotFound, 0},    {"not_a_property_list", FeedMode::kNotPlist, 0},
    {"a_list", FeedMode::kList, 0},           {"no_body", FeedMode::kEmpty, 0},
    {"never_answers", FeedMode::kSilent, 60},
};

class FeedFaultTest : public KavloUpdateTest, public ::testing::WithParamInterface<FeedFaultCase> {};

TEST_P(FeedFaultTest, FailsTheCheckThenRecovers) {
    const auto& c = GetParam();
    publish("251");
    feed.setFeedMode(c.mode);
    makeUpdater("250");
    update->sync();  // a scheduled check, so the retry delay counts from now
    update->taskQueue()->sync([] {});
    if (c.advance > 0) {
        ASSERT_TRUE(eventually([&] { return feed.feedRequests() == 1; }));
        // The feed can have the request before the socket hears its write ended; until then the
        // write time-out is armed and would fire instead of the status line's.
        ASSERT_TRUE(eventually([&] {
            bool write = false, statusLine = false;
            for (double d : clock->pendingDelays()) {
                write |= d == KavloUpdate::kFeedWriteTimeout;
                statusLine |= d == KavloUpdate::kFeedStatusLineTimeout;
            }
            return statusLine && !write;
        }));
        clock->advance(c.advance - 1);
        update->taskQueue()->sync([] {});
        EXPECT_TRUE(update->updateInfo().checkInProgress);
        clock->advance(1);
    }
    waitSettled();
    auto s = update->updateInfo();
    EXPECT_FALSE(s.checkInProgress);
    EXPECT_FALSE(s.updateAvailable);
    EXPECT_TRUE(s.lastChecked);
    EXPECT_EQ(update->failCount(), 1);
    EXPECT_EQ(update->nextSyncInterval(), 120 - c.advance);

    feed.setFeedMode(FeedMode::kEntry);
    clock->advance(30);
    check();
    expectDownloaded("251");
    EXPECT_EQ(update->failCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Feeds, FeedFaultTest, ::testing::ValuesIn(kFeedFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KavloUpdateTest, FeedOnlyFromAVerifiedHttpsServer) {
    publish("251");
    RawStandin::Options o;
    o.tls = true;
    o.certificateChainFile = test::pkiFile("untrusted-chain.pem");
    o.keyFile = test::pkiFile("untrusted.key");
    RawStandin untrusted(o);
    untrusted.setHandler(RawStandin::respond(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(feed.feedBody().size()) + "\r\n\r\n" + feed.feedBody()));
    ASSERT_TRUE(untrusted.start());
    const std::string feedPath = std::string("/kavlo") + UpdateFeedStandin::kFeedEnding;
    for (const std::string& address : {untrusted.url(feedPath), "http" + feed.feedURL().substr(5)}) {
        makeUpdater("250", address);
        check();
        EXPECT_FALSE(update->updateInfo().updateAvailable) << address;
        EXPECT_EQ(update->failCount(), 1) << address;
    }
    EXPECT_TRUE(untrusted.requests().empty());
    EXPECT_EQ(feed.feedRequests(), 0u);
}

// ---- package faults: back to "available" with nothing stored, then a later download works

enum class Obstacle { kNone, kIndexIsFolder, kPackageIsFolder };

struct PackageFaultCase {
    const char* name;
    PackageMode mode;
    double advance = 0;  // clock seconds once the body has begun
    std::uint64_t maxPackage = 64 * 1024 * 1024;
    Obstacle obstacle = Obstacle::kNone;
};

void PrintTo(const PackageFaultCase& c, std::ostream* os) { *os << c.name; }

const PackageFaultCase kPackageFaults[] = {
    {"not_found", PackageMode::kNotFound},
    {"closed_mid_body", PackageMode::kCutMidBody},
    {"reset_mid_body", PackageMode::kResetMidBody},
    {"stalled_mid_body", PackageMode::kStallMidBody, 120},
    {"wrong_digest", PackageMode::kWrongDigest},
    {"chunk_size_not_hexadecimal", PackageMode::kBadChunkSize},
    {"length_over_the_cap", PackageMode::kLength, 0, 1024 * 1024},
    {"chunked_over_the_cap", PackageMode::kChunked, 0, 1024 * 1024},
    {"to_close_over_the_cap", PackageMode::kToClose, 0, 1024 * 1024},
    {"index_write_fails", PackageMode::kLength, 0, 64 * 1024 * 1024, Obstacle::kIndexIsFolder},
    {"package_rename_fails", PackageMode::kLength, 0, 64 * 1024 * 1024, Obstacle::kPackageIsFolder},
};

class PackageFaultTest : public KavloUpdateTest, public ::testing::WithParamInterface<PackageFaultCase> {};

TEST_P(PackageFaultTest, FailsTheDownloadThenRecovers) {
    const auto& c = GetParam();
    publish("251");
    feed.setPackageMode(c.mode);
    maxPackage = c.maxPackage;
    const fs::path blocker = c.obstacle == Obstacle::kIndexIsFolder     ? folder / "ProductionUpdateInfo.plist"
                             : c.obstacle == Obstacle::kPackageIsFolder ? folder / "KavloUpdate_251.pkg"
                                                                        : fs::path();
    if (!blocker.empty()) {
        fs::create_directories(blocker / "inside");
    }
    makeUpdater("250");
    update->checkForUpdateNow();
    if (c.advance > 0) {
        update->taskQueue()->sync([] {});
        ASSERT_TRUE(eventually([&] { return update->updateInfo().downloadProgress > 0; }));
        clock->advance(c.advance);
    }
    waitSettled();

    expectAvailableOnly("251");
    EXPECT_EQ(status("updateDownloaded"), "0");
    EXPECT_EQ(status("updatePath"), "<absent>");
    EXPECT_FALSE(update->downloadInfo());
    // Nothing stored, no temporary file left behind.
    std::vector<std::string> expected;
    if (!blocker.empty()) expected.push_back(blocker.filename().string());
    EXPECT_EQ(folderNames(folder), expected);
    // Told: "downloading" became "available".
    ASSERT_FALSE(recorder.progress().empty());
    EXPECT_EQ(recorder.progress().back(), 0);

    // The server mends, the obstacle goes: the next download request stores the package.
    if (!blocker.empty()) fs::remove_all(blocker);
    feed.setPackageMode(PackageMode::kLength);
    const bool capped = c.maxPackage < published.bytes.size();
    if (capped) {
        publish("251", 1000);
    }
    checkAndDownload();
    expectDownloaded("251");
    EXPECT_EQ(fileText(update->packagePath("251")), published.bytes);
    EXPECT_EQ(update->failCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Packages, PackageFaultTest, ::testing::ValuesIn(kPackageFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- other body framings are stored the same way

struct FramingCase {
    const char* name;
    PackageMode mode;
    bool fractions;  // progress moves between 0 and 1 on the way
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class PackageFramingTest : public KavloUpdateTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(PackageFramingTest, StoresThePackage) {
    const auto& c = GetParam();
    publish("251", 2500000);
    feed.setPackageMode(c.mode);
    makeUpdater("250");
    check();
    expectDownloaded("251");
    EXPECT_EQ(fileText(update->packagePath("251")), published.bytes);
    const auto progress = recorder.progress();
    const bool sawFraction = std::any_of(progress.begin(), progress.end(), [](double p) { return p > 0 && p < 1; });
    EXPECT_EQ(sawFraction, c.fractions);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
}

const FramingCase kFramings[] = {
    {"length", PackageMode::kLength, true},
    {"chunked_jumps_to_100", PackageMode::kChunked, false},
    {"read_to_close", PackageMode::kToClose, false},
};

INSTANTIATE_TEST_SUITE_P(Packages, PackageFramingTest, ::testing::ValuesIn(kFramings),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what survives a restart

TEST_F(KavloUpdateTest, IndexSurvivesARestartInDownloadOrder) {
    publish("251", 5000);
    makeUpdater("250");
    check();
    publish("252", 6000);
    checkAndDownload();
    expectDownloaded("252");

    // A new updater over the same root (and a new store object).
    update.reset();
    store = makeStore();
    makeUpdater("250");
    expectDownloaded("252");
    EXPECT_EQ(update->updateInfo().updateShortVersion, std::string("2.5.1"));
    EXPECT_EQ(indexByPython(), "251 " + update->packagePath("251") + " 2.5.1 Faster filtering|Fixes & more\n" + "252 " +
                                   update->packagePath("252") + " 2.5.1 Faster filtering|Fixes & more\n");
    EXPECT_FALSE(update->updateInfo().lastChecked) << "lastChecked lives in memory only";

    // Once build 252 is installed, neither stored package is an update.
    makeUpdater("252");
    EXPECT_FALSE(update->updateInfo().updateAvailable);
    EXPECT_EQ(status("updateDownloaded"), "0");
}

// Index files written by another writer (Python's plistlib), read at start.
struct IndexCase {
    const char* name;
    const char* installed;
    std::string python;  // statements building `entries`, with `folder` given
    std::optional<std::string> shown;
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

const std::string kTwoBuilds =
    "entries = [{'KavloUpdateVersion': v, 'KavloUpdateShortVersion': 'v' + v,"
    " 'KavloUpdatePath': folder + '/KavloUpdate_' + v + '.pkg'} for v in ('251', '253')]\n";

const IndexCase kIndexCases[] = {
    {"highest_newer_build_is_shown", "252", kTwoBuilds, "253"},
    {"installed_highest_build_is_idle", "253", kTwoBuilds, std::nullopt},
    {"entry_naming_another_file_is_ignored", "250",
     "entries = [{'KavloUpdateVersion': '251', 'KavloUpdatePath': '/etc/passwd'}]\n", std::nullopt},
    {"entry_without_its_file_is_ignored", "250",
     "entries = [{'KavloUpdateVersion': '254', 'KavloUpdatePath': folder + '/KavloUpdate_254.pkg'}]\n", std::nullopt},
    {"odd_items_are_skipped", "250", kTwoBuilds + "entries = ['x', 7, {'KavloUpdateVersion': '../9'}] + entries\n",
     "253"},
};

class IndexTest : public KavloUpdateTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(IndexTest, StartStateComesFromTheIndex) {
    const auto& c = GetParam();
    for (const char* v : {"251", "253"}) {
        std::ofstream(folder / KavloUpdateFeed::packageFileName(v)) << "package " << v;
    }
    ProcessOptions o;
    o.program = "python3";
    o.arguments = {
        "-c",
        "import plistlib,sys\nfolder = sys.argv[1]\n" + c.python +
            "plistlib.dump({'KavloUpdateIndex': entries}, open(folder + '/ProductionUpdateInfo.plist', 'wb'))\n",
        folder.string()};
    o.timeoutSeconds = 30;
    const auto r = Process::runSync(o);
    ASSERT_TRUE(r.succeeded()) << r.standardError;

    makeUpdater(c.installed);
    const auto s = update->updateInfo();
    if (c.shown) {
        expectDownloaded(*c.shown);
        EXPECT_EQ(s.updateShortVersion, "v" + *c.shown);
    } else {
        EXPECT_FALSE(s.updateAvailable);
        EXPECT_FALSE(s.updateDownloaded);
        EXPECT_FALSE(s.updatePath);
    }
}

INSTANTIATE_TEST_SUITE_P(Indexes, IndexTest, ::testing::ValuesIn(kIndexCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KavloUpdateTest, UnreadableIndexStartsIdleAndIsReplaced) {
    std::ofstream(folder / "ProductionUpdateInfo.plist") << "<plist><dict><key>KavloUpdateIndex</key>";
    std::ofstream(folder / ".KavloUpdate_251.pkg.tmp-0123456789ab") << "half a package";
    makeUpdater("250");
    EXPECT_FALSE(update->updateInfo().updateAvailable);
    EXPECT_FALSE(update->downloadInfo());
    EXPECT_EQ(folderNames(folder), (std::vector<std::string>{"ProductionUpdateInfo.plist"}))
        << "an unfinished download from before stayed";
    publish("251", 1000);
    check();
    expectDownloaded("251");
    EXPECT_EQ(indexByPython(), "251 " + update->packagePath("251") + " 2.5.1 Faster filtering|Fixes & more\n");
}

// ---- the switches

TEST_F(KavloUpdateTest, SwitchesArePersistedUnderUINFO) {
    makeUpdater("250");
    EXPECT_TRUE(update->autoCheck());
    EXPECT_TRUE(update->autoDownload());
    update->allowAutoCheck(false);
    update->allowAutoDownload(false);
    EXPECT_EQ(store->secureDictionaryForKey("UINFO"), dict({{"ACHECK", false}, {"ADOWN", 0.0}}));
    makeUpdater("250");
    EXPECT_FALSE(update->autoCheck());
    EXPECT_FALSE(update->autoDownload());

    update->allowAutoDownload(true);
    EXPECT_EQ(store->secureDictionaryForKey("UINFO"), dict({{"ACHECK", false}, {"ADOWN", 1.0}}));

    // A missing key reads as off.
    store->updateSecureDictionary(dict({{"ACHECK", true}}), "UINFO");
    makeUpdater("250");
    EXPECT_TRUE(update->autoCheck());
    EXPECT_FALSE(update->autoDownload());
}

TEST_F(KavloUpdateTest, AutoDownloadOffLeavesTheBuildAvailableUntilAsked) {
    publish("251", 4000);
    makeUpdater("250");
    update->allowAutoDownload(false);
    check();
    expectAvailableOnly("251");
    EXPECT_EQ(feed.packageRequests(), 0u);
    checkAndDownload();
    expectDownloaded("251");
}

}  // namespace
