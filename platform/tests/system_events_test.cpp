#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/session/SystemEvents.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

// What the handlers saw, in order: a list of removed uids or the word "zone".
using Event = std::variant<std::vector<uid_t>, std::string>;

class EventLog {
public:
    SystemEventHandlers handlers() {
        SystemEventHandlers h;
        h.userRemoved = [this](const std::vector<uid_t>& uids) { push(uids); };
        h.timeZoneChanged = [this] { push(std::string("zone")); };
        h.clockChanged = [this] { push(std::string("clock")); };
        return h;
    }

    // The next event, waiting at most a generous bound (a hang fails, nothing is timed).
    std::optional<Event> next() {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !events_.empty(); })) return std::nullopt;
        Event e = events_.front();
        events_.pop_front();
        return e;
    }

private:
    void push(Event e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
};

std::string passwdLine(const std::string& name, uid_t uid) {
    return name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::/home/" + name + ":/bin/bash\n";
}

std::string passwdWith(const std::vector<uid_t>& uids) {
    std::string text = "root:x:0:0:root:/root:/bin/bash\n";
    for (uid_t uid : uids) text += passwdLine("user" + std::to_string(uid), uid);
    return text;
}

// The way shadow-utils and timedatectl replace a file: a new file renamed over the old one.
void replaceByRename(const fs::path& path, const std::string& text) {
    fs::path temp = path.string() + "+";
    std::ofstream(temp, std::ios::binary) << text;
    fs::rename(temp, path);
}

void rewriteInPlace(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class SystemEventsTest : public ::testing::Test {
protected:
    SystemEventsTest() {
        etc = root.path() / "etc";
        fs::create_directories(etc);
        options.passwdFile = (etc / "passwd").string();
        options.localtimeFile = (etc / "localtime").string();
        options.watchClock = false;
        std::ofstream(etc / "passwd") << passwdWith({1000, 1001, 1002});
        std::ofstream(etc / "zone-a") << "TZif-a";
        fs::create_symlink("zone-a", etc / "localtime");
    }

    std::unique_ptr<SystemEvents> startEvents() {
        auto events = std::make_unique<SystemEvents>(options, queue, log.handlers());
        EXPECT_FALSE(events->start().has_value());
        return events;
    }

    test::TempRoot root;
    fs::path etc;
    SystemEventsOptions options;
    DispatchQueuePtr queue = DispatchQueue::create("events-test");
    EventLog log;
};

TEST_F(SystemEventsTest, ReportsTheUidsThatLeftThePasswdFileWhicheverWayItIsWritten) {
    struct Step {
        const char* what;
        std::vector<uid_t> uidsAfter;
        bool byRename;
        std::vector<uid_t> expectedRemoved;
    };
    // Each step starts from the file the one before left; additions alone report nothing, so the
    // step after an addition shows that it was compared against the grown file.
    const Step steps[] = {
        {"one account removed by rename", {1000, 1002}, true, {1001}},
        {"two accounts added, one removed, in place", {1002, 1003, 1004}, false, {1000}},
        {"only an account added", {1002, 1003, 1004, 1005}, true, {}},
        {"two removed after the addition", {1002, 1003}, false, {1004, 1005}},
    };
    auto events = startEvents();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const fs::path passwd = etc / "passwd";
        if (step.byRename) {
            replaceByRename(passwd, passwdWith(step.uidsAfter));
        } else {
            rewriteInPlace(passwd, passwdWith(step.uidsAfter));
        }
        if (step.expectedRemoved.empty()) {
            // Nothing to report; a zone change after it shows when the watch has read the file
            // (changes closer together than the watch's settling are one change to it).
            replaceByRename(etc / "localtime", "TZif");
            auto e = log.next();
            ASSERT_TRUE(e.has_value());
            ASSERT_TRUE(std::holds_alternative<std::string>(*e)) << "an addition was reported as a removal";
            continue;
        }
        auto e = log.next();
        ASSERT_TRUE(e.has_value());
        ASSERT_TRUE(std::holds_alternative<std::vector<uid_t>>(*e));
        EXPECT_EQ(std::get<std::vector<uid_t>>(*e), step.expectedRemoved);
    }
}

TEST_F(SystemEventsTest, AMissingPasswdFileIsNotEveryAccountRemoved) {
    auto events = startEvents();
    fs::remove(etc / "passwd");
    replaceByRename(etc / "localtime", "TZif-b");
    auto first = log.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<std::string>(*first), "zone");
    // Back with one account fewer: only that one is reported, against the list from before.
    replaceByRename(etc / "passwd", passwdWith({1000, 1002}));
    auto e = log.next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(std::get<std::vector<uid_t>>(*e), std::vector<uid_t>{1001});
}

TEST_F(SystemEventsTest, TellsAZoneChangeAndIgnoresTheFoldersOtherFiles) {
    auto events = startEvents();
    // Other files of the folder change first, then the account list: the first report must be
    // the accounts', so none of those changes counted as a zone change.
    std::ofstream(etc / "zone-b") << "TZif-b";
    replaceByRename(etc / "shadow", "root:*:19000:0:99999:7:::\n");
    replaceByRename(etc / "passwd-", passwdWith({}));
    replaceByRename(etc / "passwd", passwdWith({1000, 1001}));
    auto first = log.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<std::vector<uid_t>>(*first), std::vector<uid_t>{1002});

    // The zone link replaced the way timedatectl does it.
    fs::create_symlink("zone-b", etc / "localtime.new");
    fs::rename(etc / "localtime.new", etc / "localtime");
    auto second = log.next();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(std::get<std::string>(*second), "zone");

    // Removed and made again (a copied zone file).
    fs::remove(etc / "localtime");
    std::ofstream(etc / "localtime") << "TZif-c";
    auto third = log.next();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(std::get<std::string>(*third), "zone");
}

TEST_F(SystemEventsTest, FilesInTwoFoldersAreBothWatched) {
    fs::create_directories(root.path() / "zoneinfo");
    std::ofstream(root.path() / "zoneinfo" / "localtime") << "TZif-a";
    options.localtimeFile = (root.path() / "zoneinfo" / "localtime").string();
    auto events = startEvents();

    replaceByRename(root.path() / "zoneinfo" / "localtime", "TZif-b");
    auto e = log.next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(std::get<std::string>(*e), "zone");

    replaceByRename(etc / "passwd", passwdWith({1000}));
    e = log.next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(std::get<std::vector<uid_t>>(*e), (std::vector<uid_t>{1001, 1002}));
}

TEST_F(SystemEventsTest, AWatchThatCannotBeMadeIsNamedAndTheOthersStillRun) {
    options.passwdFile = (root.path() / "no-such-folder" / "passwd").string();
    SystemEvents events(options, queue, log.handlers());
    auto error = events.start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, kSystemEventsErrorDomain);
    EXPECT_NE(error->localizedDescription().find("no-such-folder"), std::string::npos) << error->localizedDescription();

    replaceByRename(etc / "localtime", "TZif-b");
    auto e = log.next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(std::get<std::string>(*e), "zone");
}

TEST_F(SystemEventsTest, TheClockWatchArmsOnTheRealClock) {
    // Setting the clock would change the host, so only the set-up is checked here: the
    // cancel-on-set timer must be accepted by this kernel.
    options.watchClock = true;
    SystemEvents events(options, queue, log.handlers());
    EXPECT_FALSE(events.start().has_value());
    events.stop();
    events.stop();
}

}  // namespace
