#pragma once

// logind's part on a test bus: owns org.freedesktop.login1 and sends PrepareForSleep the way
// logind does before the computer sleeps (true) and once it woke (false).

#include <filesystem>
#include <string>

struct sd_bus;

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

class FakeLogind {
public:
    explicit FakeLogind(const std::string& busAddress);
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    // Connected and owning the name.
    bool ok() const { return bus_ != nullptr; }
    const std::string& error() const { return error_; }
    // Sends the signal and waits until the bus has it.
    bool prepareForSleep(bool start);

private:
    ::sd_bus* bus_ = nullptr;
    std::string error_;
};

}  // namespace kavlo::test
