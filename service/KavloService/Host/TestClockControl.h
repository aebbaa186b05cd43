#pragma once

// The service's clock moved forward by a test (KAVLO_TEST_CLOCK_SOCKET): the test's end of the
// service's OffsetClock. Never made in a deployment on the real system (KAVLO_ROOT "/").
//
// The socket (mode 0600, so only root moves the clock) takes lines "advance SECONDS" (seconds as
// the settings write them) and answers each with "ok OFFSET" once the step is taken, OFFSET being
// the seconds moved in all; anything else gets "error" and changes nothing.

#include <filesystem>
#include <memory>
#include <thread>

#include "platform/base/Error.h"
#include "platform/dispatch/OffsetClock.h"
#include "platform/file/UniqueFd.h"

namespace kavlo {

class Deployment;

class TestClockControl {
public:
    static constexpr const char* kSetting = "KAVLO_TEST_CLOCK_SOCKET";

    // None and no error when the setting is unset; an error naming the setting when it is set in
    // a deployment on the real system, is no path, or its socket cannot be made.
    static std::unique_ptr<TestClockControl> fromDeployment(const Deployment& deployment, OptError* error);
    ~TestClockControl();
    TestClockControl(const TestClockControl&) = delete;
    TestClockControl& operator=(const TestClockControl&) = delete;

    const std::shared_ptr<OffsetClock>& clock() const { return clock_; }

    // What a request line does to the clock and what the socket answers (without the newline).
    static std::string answer(OffsetClock& clock, std::string_view line);

private:
    TestClockControl(std::filesystem::path path, UniqueFd listener, UniqueFd stop);
    void run();
    void serve(int client);

    const std::filesystem::path path_;
    const std::shared_ptr<OffsetClock> clock_ = std::make_shared<OffsetClock>();
    UniqueFd listener_;
    UniqueFd stop_;
    std::thread thread_;
};

}  // namespace kavlo
