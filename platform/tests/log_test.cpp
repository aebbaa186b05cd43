#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/log/Log.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

// 2023-11-14 22:13:20 UTC.
constexpr double kStart = 1700000000.0;

std::vector<std::string> linesOf(const fs::path& p) {
    std::vector<std::string> lines;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The text after "stamp LEVEL ".
std::string messageOf(const std::string& line) {
    auto a = line.find(' ');
    auto b = line.find(' ', a + 1);
    auto c = line.find(' ', b + 1);
    return c == std::string::npos ? std::string() : line.substr(c + 1);
}

std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Rolled files oldest first: by their stamp, then by their "-N".
std::vector<std::string> rolledOldestFirst(const fs::path& dir, const std::string& base) {
    std::vector<std::string> names;
    for (const auto& n : filesIn(dir))
        if (n.rfind(base + "-", 0) == 0) names.push_back(n);
    auto key = [&](const std::string& n) {
        std::string stamp = n.substr(base.size() + 1, 15);
        std::string rest = n.substr(base.size() + 16);
        long num = rest.size() > 4 ? std::stol(rest.substr(1)) : 0;
        return std::make_pair(stamp, num);
    };
    std::sort(names.begin(), names.end(), [&](auto& a, auto& b) { return key(a) < key(b); });
    return names;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixed zone, so roll names and stamps are known texts.
        setenv("TZ", "UTC", 1);
        tzset();
        log::resetSinks();
        log::setMask(log::kAll);
        clock = std::make_shared<ManualClock>(kStart);
        dir = root.path() / "var/log/Kavlo";
    }
    void TearDown() override {
        log::resetSinks();
        log::setMask(log::kAll);
    }
    test::TempRoot root;
    fs::path dir;
    std::shared_ptr<ManualClock> clock;
};

TEST_F(LogTest, LineHoldsStampLevelAndMessageAsItStands) {
    std::vector<std::pair<log::Level, std::string>> seen;
    log::addCallbackSink([&](log::Level l, const std::string& m) { seen.emplace_back(l, m); });
    log::addRollingFileSink(dir.string(), "KavloService", log::kAll, 1 << 20, 86400, 7, clock);

    // Format directives of both spdlog/fmt and printf must reach the file untouched.
    const std::string tricky = "EDM: {} {0} {:>10} %s %d %n 100% done {";
    log::info(tricky);
    log::error("Connection: ", 42, " failed");
    log::verbose("v");
    log::flush();

    auto lines = linesOf(dir / "KavloService.log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "2023-11-14 22:13:20.000+00:00 INFO " + tricky);
    EXPECT_EQ(lines[1], "2023-11-14 22:13:20.000+00:00 ERROR Connection: 42 failed");
    EXPECT_EQ(lines[2], "2023-11-14 22:13:20.000+00:00 VERBOSE v");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].second, tricky);
    EXPECT_EQ(seen[1].first, log::kError);
}

TEST_F(LogTest, StampCarriesTheLocalOffset) {
    setenv("TZ", "America/New_York", 1);
    tzset();
    log::addRollingFileSink(dir.string(), "S", log::kAll, 1 << 20, 86400, 7, clock);
    log::warn("w");
    auto lines = linesOf(dir / "S.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "2023-11-14 17:13:20.000-05:00 WARN w");
}

// The global mask is in front of every sink; each sink then applies its own.
TEST_F(LogTest, GlobalAndSinkMasksFilterByFlagNotByOrder) {
    struct Case {
        unsigned global;
        unsigned sink;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {log::kError | log::kInfo, log::kAll, {"e", "i"}},
        {log::kServiceMask, log::kAll, {"e", "w", "i"}},
        {log::kAll, log::kWarn | log::kVerbose, {"w", "v"}},
        {log::kError | log::kInfo, log::kInfo | log::kDebug, {"i"}},
        {0, log::kAll, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        log::resetSinks();
        std::vector<std::string> seen;
        log::addCallbackSink([&](log::Level, const std::string& m) { seen.push_back(m); }, cases[i].sink);
        log::setMask(cases[i].global);
        log::error("e");
        log::warn("w");
        log::info("i");
        log::debug("d");
        log::verbose("v");
        log::write(log::kWarn, "w");  // the plain entry point obeys the mask too
        std::vector<std::string> expected = cases[i].expected;
        if (std::find(expected.begin(), expected.end(), "w") != expected.end()) expected.push_back("w");
        EXPECT_EQ(seen, expected) << "case " << i;
    }
}

TEST_F(LogTest, EnabledFollowsTheGlobalMask) {
    log::setMask(log::kError | log::kInfo);
    EXPECT_TRUE(log::enabled(log::kError));
    EXPECT_FALSE(log::enabled(log::kWarn));
    EXPECT_TRUE(log::enabled(log::kInfo));
    EXPECT_FALSE(log::enabled(log::kVerbose));
}

TEST_F(LogTest, RollsBySizeKeepsSevenFilesAndDropsTheOldest) {
    const std::uint64_t maxBytes = 300;
    log::addRollingFileSink(dir.string(), "KavloService", log::kAll, maxBytes, 86400, 7, clock);
    std::vector<std::string> sent;
    for (int i = 0; i < 60; ++i) {
        sent.push_back("message number " + std::to_string(i));
        log::info(sent.back());
        clock->advance(1);
    }
    log::flush();

    auto names = filesIn(dir);
    ASSERT_EQ(names.size(), 7u);
    ASSERT_TRUE(fs::exists(dir / "KavloService.log"));
    auto rolled = rolledOldestFirst(dir, "KavloService");
    ASSERT_EQ(rolled.size(), 6u);

    // Oldest to newest the files hold an unbroken tail of what was sent, ending with the last
    // message: nothing lost in the middle, only the oldest files gone.
    std::vector<std::string> got;
    for (const auto& n : rolled) {
        EXPECT_LE(fs::file_size(dir / n), maxBytes) << n;
        for (const auto& l : linesOf(dir / n)) got.push_back(messageOf(l));
    }
    EXPECT_LE(fs::file_size(dir / "KavloService.log"), maxBytes);
    for (const auto& l : linesOf(dir / "KavloService.log")) got.push_back(messageOf(l));
    ASSERT_FALSE(got.empty());
    ASSERT_LT(got.size(), sent.size());
    std::vector<std::string> tail(sent.end() - static_cast<long>(got.size()), sent.end());
    EXPECT_EQ(got, tail);
}

TEST_F(LogTest, RollNameIsTheLocalTimeOfTheRollWithANumberWhenTaken) {
    // Every line is bigger than half the cap, so each one after the first rolls.
    log::addRollingFileSink(dir.string(), "KavloService", log::kAll, 60, 86400, 7, clock);
    log::info("first line that fills the file");
    log::info("second line at the same second");
    log::info("third line at the same second!");
    clock->advance(3600);
    log::info("fourth line an hour after that");

    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{
                                "KavloService-20231114-221320-1.log",
                                "KavloService-20231114-221320.log",
                                "KavloService-20231114-231320.log",
                                "KavloService.log",
                            }));
    EXPECT_EQ(messageOf(linesOf(dir / "KavloService-20231114-221320.log").at(0)), "first line that fills the file");
    EXPECT_EQ(messageOf(linesOf(dir / "KavloService-20231114-221320-1.log").at(0)), "second line at the same second");
    EXPECT_EQ(messageOf(linesOf(dir / "KavloService.log").at(0)), "fourth line an hour after that");
}

TEST_F(LogTest, RollsByAgeCountedFromTheFirstLine) {
    log::addRollingFileSink(dir.string(), "S", log::kAll, 1 << 20, 100, 7, clock);
    clock->advance(500);  // the age starts at the first line, not when the sink was made
    log::info("a");
    clock->advance(99);
    log::info("b");
    EXPECT_EQ(filesIn(dir).size(), 1u);
    clock->advance(1);
    log::info("c");

    auto rolled = rolledOldestFirst(dir, "S");
    ASSERT_EQ(rolled.size(), 1u);
    EXPECT_EQ(rolled[0], "S-20231114-222320.log");
    auto old = linesOf(dir / rolled[0]);
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(messageOf(old[1]), "b");
    auto cur = linesOf(dir / "S.log");
    ASSERT_EQ(cur.size(), 1u);
    EXPECT_EQ(messageOf(cur[0]), "c");
}

// A restarted program goes on with the file it finds, and its age still counts from the first
// line the earlier run wrote.
TEST_F(LogTest, FileAgeSurvivesARestart) {
    struct Case {
        double restartAfter;
        bool rolls;
    };
    for (const Case c : {Case{50, false}, Case{150, true}}) {
        fs::remove_all(dir);
        auto first = std::make_shared<ManualClock>(kStart);
        log::resetSinks();
        log::addRollingFileSink(dir.string(), "S", log::kAll, 1 << 20, 100, 7, first);
        log::info("before restart");
        log::resetSinks();

        auto second = std::make_shared<ManualClock>(kStart + c.restartAfter);
        log::addRollingFileSink(dir.string(), "S", log::kAll, 1 << 20, 100, 7, second);
        log::info("after restart");
        log::resetSinks();

        auto cur = linesOf(dir / "S.log");
        if (c.rolls) {
            EXPECT_EQ(filesIn(dir).size(), 2u) << c.restartAfter;
            ASSERT_EQ(cur.size(), 1u);
            EXPECT_EQ(messageOf(cur[0]), "after restart");
        } else {
            EXPECT_EQ(filesIn(dir).size(), 1u) << c.restartAfter;
            ASSERT_EQ(cur.size(), 2u);
            EXPECT_EQ(messageOf(cur[0]), "before restart");
        }
    }
}

TEST_F(LogTest, PruningTouchesOnlyRolledFilesOfItsOwnBase) {
    fs::create_directories(dir);
    // Ten rolled files left by earlier runs, oldest by their last write; plus look-alikes.
    for (int i = 0; i < 10; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "S-202301%02d-000000.log", i + 1);
        std::ofstream(dir / name) << "old " << i << "\n";
        struct utimbuf t {
            static_cast<time_t>(kStart - 10000 + i), static_cast<time_t>(kStart - 10000 + i)
        };
        utime((dir / name).c_str(), &t);
    }
    const std::vector<std::string> foreign = {"other.log", "S-notes.log", "S-20230101-000000.txt",
                                              "T-20230101-000000.log", "S-2023011-000000.log"};
    for (const auto& f : foreign) std::ofstream(dir / f) << "keep\n";

    log::addRollingFileSink(dir.string(), "S", log::kAll, 1 << 20, 86400, 7, clock);
    log::info("x");
    log::flush();

    // The six newest rolled files stay beside the current one; look-alikes are not ours.
    std::vector<std::string> expected = foreign;
    for (int day = 5; day <= 10; ++day) {
        char name[64];
        std::snprintf(name, sizeof name, "S-202301%02d-000000.log", day);
        expected.push_back(name);
    }
    expected.push_back("S.log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesIn(dir), expected);
    EXPECT_TRUE(fs::exists(dir / "S.log"));
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveLines) {
    log::addRollingFileSink(dir.string(), "S", log::kAll, 1 << 24, 86400, 7, clock);
    constexpr int kThreads = 8, kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) log::info("thread ", t, " line ", i, " ", std::string(40, 'a' + t));
        });
    for (auto& th : threads) th.join();
    log::flush();

    std::map<int, int> nextOf;
    auto lines = linesOf(dir / "S.log");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const auto& l : lines) {
        std::istringstream in(messageOf(l));
        std::string w1, w3, fill;
        int t = -1, i = -1;
        in >> w1 >> t >> w3 >> i >> fill;
        ASSERT_EQ(fill, std::string(40, static_cast<char>('a' + t))) << l;
        EXPECT_EQ(i, nextOf[t]++) << "lines of one thread keep their order";
    }
}

TEST_F(LogTest, UnwritableFolderDropsLinesWithoutFailing) {
    fs::create_directories(root.path());
    std::ofstream(root.path() / "file") << "x";
    // The folder's path runs through a regular file, so it can never be made.
    log::addRollingFileSink((root.path() / "file" / "logs").string(), "S", log::kAll, 1 << 20, 86400, 7, clock);
    std::vector<std::string> seen;
    log::addCallbackSink([&](log::Level, const std::string& m) { seen.push_back(m); });
    log::error("still delivered elsewhere");
    EXPECT_EQ(seen, std::vector<std::string>{"still delivered elsewhere"});
}

}  // namespace
