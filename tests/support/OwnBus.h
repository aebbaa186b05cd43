#pragma once

#include <filesystem>
#include <string>

namespace kavlo::test {

// A D-Bus daemon of the test's own (the run's private bus is shared by tests running at the same
// time, and only one of them could own logind's name there). Stopped when it goes.
class OwnBus {
public:
    OwnBus();
    ~OwnBus();
    OwnBus(const OwnBus&) = delete;
    OwnBus& operator=(const OwnBus&) = delete;
    // Empty when the daemon could not be started.
    const std::string& address() const { return address_; }

private:
    std::filesystem::path dir_;
    std::string address_;
};

}  // namespace kavlo::test
