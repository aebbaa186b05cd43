#pragma once

// The built KavloDravikService as a child process for whole-service tests: started with an
// environment map (optionally inside a test host's network namespace) and taken as ready once
// it sends READY=1 on a private NOTIFY_SOCKET, as systemd would; stopped with SIGTERM and reaped.
//
//   ServiceProcess service;
//   ASSERT_TRUE(service.start({.env = env, .host = &host})) << service.error();
//   ...
//   EXPECT_TRUE(service.stop().succeeded());

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace kavlo::test {

class TestHost;

// The readiness socket systemd would pass: an abstract datagram socket (no path-length limit).
// Abstract names belong to a network namespace: open it in the one the service runs in.
class NotifySocket {
public:
    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // Binds in the calling thread's network namespace; ok() says whether it worked.
    void open();
    bool ok() const { return fd_ >= 0; }
    // The NOTIFY_SOCKET value ("@" for the abstract name).
    const std::string& name() const { return name_; }
    // The messages received until one holds `text` (each followed by a newline); empty when the
    // bound passed, or `stillWorth` turned false, first.
    std::string waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60),
                        const std::function<bool()>& stillWorth = nullptr);

private:
    std::string name_;
    int fd_ = -1;
};

struct ServiceProcessOptions {
    std::map<std::string, std::string> env;  // NOTIFY_SOCKET is added
    const TestHost* host = nullptr;          // run inside it; null: the caller's namespace
    std::vector<std::string> argv;           // empty: the built service, no arguments
    std::string workingDirectory;
    std::chrono::milliseconds readyLimit = std::chrono::seconds(60);
};

class ServiceProcess {
public:
    // KAVLO_BINARY_DIR/service/KavloDravikService (the current folder without the setting).
    static std::filesystem::path builtService();

    ServiceProcess() = default;
    ~ServiceProcess();  // stops one still running
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts and waits for READY=1. False, with error(), when it did not start, ended first or
    // never said it was ready; a started child is left for stop() to reap.
    bool start(ServiceProcessOptions options);
    const std::string& error() const { return error_; }
    // The readiness messages up to and including READY=1.
    const std::string& notifications() const { return notifications_; }

    bool started() const { return child_ != nullptr; }
    bool running() { return child_ && child_->running(); }
    bool sendSignal(int sig) { return child_ && child_->sendSignal(sig); }
    std::string outputSoFar() const { return child_ ? child_->outputSoFar() : std::string(); }
    ChildProcess* child() { return child_.get(); }

    // Sends `sig` and reaps: the whole result. Once; later calls (and one without a child) give
    // a result that did not start.
    ChildResult stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    std::unique_ptr<ChildProcess> child_;
    bool stopped_ = false;
    std::string error_;
    std::string notifications_;
};

// True when a result shows no sanitizer report (for EXPECT with the error output).
bool noSanitizerReport(const ChildResult& result);

}  // namespace kavlo::test
