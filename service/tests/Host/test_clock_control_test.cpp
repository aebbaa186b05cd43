// The socket through which a test moves the service's clock: refused on the real system, root's
// only, and what each line it is sent does to the clock.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/deployment/Deployment.h"
#include "service/KavloService/Host/TestClockControl.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;

namespace {

TEST(TestClockControl, RequestLinesAndWhatTheyDo) {
    struct Case {
        const char* line;
        const char* answer;
        double offsetAfter;
    } cases[] = {
        {"advance 60", "ok 60.000", 60},
        {"advance 1.5s", "ok 61.500", 61.5},
        {"  advance 500ms\t", "ok 62.000", 62},
        {"advance 0", "ok 62.000", 62},  // a probe: nothing moves
        {"advance -5", "error", 62},
        {"advance", "error", 62},
        {"advance ", "error", 62},
        {"advance sixty", "error", 62},
        {"advance 1e6", "error", 62},
        {"advance 60 60", "error", 62},
        {"ADVANCE 5", "error", 62},
        {"back 5", "error", 62},
        {"advance 31622400", "ok 31622462.000", 31622462},  // 366 days is the most
        {"advance 31622401", "error", 31622462},
        {"", "error", 31622462},
    };
    OffsetClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(TestClockControl::answer(clock, c.line), c.answer);
        EXPECT_EQ(clock.offset(), c.offsetAfter);
    }
}

TEST(TestClockControl, OnlyForTestsUnderARootOfTheirOwn) {
    test::TempRoot root;
    struct Case {
        const char* name;
        Deployment::Environment env;
        bool made;
        const char* inError;  // nullptr: no error
    } cases[] = {
        {"unset", {{"KAVLO_ROOT", root.path().string()}}, false, nullptr},
        {"empty", {{"KAVLO_ROOT", root.path().string()}, {TestClockControl::kSetting, ""}}, false, nullptr},
        {"the real system", {{TestClockControl::kSetting, "/clock.sock"}}, false, "refused with KAVLO_ROOT"},
        {"the real system named",
         {{"KAVLO_ROOT", "/"}, {TestClockControl::kSetting, "/clock.sock"}},
         false,
         "refused with KAVLO_ROOT"},
        {"relative",
         {{"KAVLO_ROOT", root.path().string()}, {TestClockControl::kSetting, "clock.sock"}},
         false,
         "not an absolute path"},
        {"climbing out",
         {{"KAVLO_ROOT", root.path().string()}, {TestClockControl::kSetting, "/../clock.sock"}},
         false,
         "not an absolute path"},
        {"too long for a socket",
         {{"KAVLO_ROOT", root.path().string()},
          {TestClockControl::kSetting, std::string(1, '/') + std::string(120, 'c')}},
         false,
         "short enough"},
        {"below the root",
         {{"KAVLO_ROOT", root.path().string()}, {TestClockControl::kSetting, "/clock.sock"}},
         true,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OptError error;
        auto control = TestClockControl::fromDeployment(Deployment(c.env), &error);
        EXPECT_EQ(control != nullptr, c.made);
        if (c.inError) {
            ASSERT_TRUE(error);
            EXPECT_NE(error->localizedDescription().find(c.inError), std::string::npos)
                << error->localizedDescription();
            EXPECT_NE(error->localizedDescription().find(TestClockControl::kSetting), std::string::npos);
        } else {
            EXPECT_FALSE(error) << error->localizedDescription();
        }
    }
}

class TestClockSocket : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root_.path() / "run");
        OptError error;
        control_ = TestClockControl::fromDeployment(
            Deployment({{"KAVLO_ROOT", root_.path().string()}, {TestClockControl::kSetting, "/run/clock.sock"}}),
            &error);
        ASSERT_TRUE(control_) << (error ? error->localizedDescription() : "");
    }
    std::string path() const { return (root_.path() / "run/clock.sock").string(); }

    int connectTo() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path().c_str(), path().size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Everything the socket answers until it has `lines` lines or closes.
    static std::string read(int fd, std::size_t lines) {
        std::string out;
        char buffer[256];
        pollfd p{fd, POLLIN, 0};
        while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < lines &&
               ::poll(&p, 1, 30000) == 1) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    test::TempRoot root_;
    std::unique_ptr<TestClockControl> control_;
};

TEST_F(TestClockSocket, AnswersEachLineOfAConnectionAndOnlyRootMayConnect) {
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const int fd = connectTo();
    ASSERT_GE(fd, 0);
    // Two lines in one write, a third split over two.
    const std::string first = "advance 30\nadvance x\nadv";
    ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
    EXPECT_EQ(read(fd, 2), "ok 30.000\nerror\n");
    ASSERT_EQ(::send(fd, "ance 15\n", 8, MSG_NOSIGNAL), 8);
    EXPECT_EQ(read(fd, 1), "ok 45.000\n");
    ::close(fd);
    EXPECT_EQ(control_->clock()->offset(), 45.0);
}

TEST_F(TestClockSocket, ALineTooLongEndsTheConnectionAndTheNextOneIsServed) {
    const int fd = connectTo();
    ASSERT_GE(fd, 0);
    const std::string flood(4096, 'a');
    ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read(fd, 2), "error\n") << "the connection stayed open";
    ::close(fd);
    EXPECT_EQ(control_->clock()->offset(), 0.0);

    const int next = connectTo();
    ASSERT_GE(next, 0);
    ASSERT_EQ(::send(next, "advance 5\n", 10, MSG_NOSIGNAL), 10);
    EXPECT_EQ(read(next, 1), "ok 5.000\n");
    ::close(next);
}

TEST_F(TestClockSocket, TheSocketGoesWithTheControl) {
    control_.reset();
    EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
