#include "service/KavloService/ServiceMain.h"

#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "platform/deployment/Deployment.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"
#include "platform/net/ListenSockets.h"
#include "platform/session/ServiceManager.h"
#include "service/KavloService/Base/StartupSecrets.h"
#include "service/KavloService/Host/TestClockControl.h"
#include "service/KavloService/KavloService.h"

namespace kavlo {

namespace {

// Waits on a signalfd for the first SIGTERM or SIGINT and stops the main queue. Later ones stay
// blocked, so the store's flush is never cut short.
class StopSignals {
public:
    // Blocks the signals in the calling thread; call before any other thread exists, so every
    // thread inherits the mask and only the descriptor sees them.
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        if (pthread_sigmask(SIG_BLOCK, &set_, nullptr) != 0) return;
        fd_ = signalfd(-1, &set_, SFD_CLOEXEC);
    }
    ~StopSignals() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    void watch(std::shared_ptr<MainQueue> queue) {
        thread_ = std::thread([this, queue] {
            signalfd_siginfo info{};
            for (;;) {
                ssize_t n = ::read(fd_, &info, sizeof info);
                if (n == static_cast<ssize_t>(sizeof info)) break;
                if (n < 0 && errno == EINTR) continue;
                log::error("KavloService: cannot read signals: ", std::strerror(errno));
                return;  // the service then runs until killed
            }
            received_ = static_cast<int>(info.ssi_signo);
            queue->stop();
        });
    }
    int received() const { return received_; }

private:
    sigset_t set_{};
    int fd_ = -1;
    std::thread thread_;
    std::atomic<int> received_{0};
};

}  // namespace

int runService(int argc, const char* program, Edition edition) {
    StopSignals signals;
    if (!signals.ok()) {
        std::cerr << program << ": cannot watch SIGTERM: " << std::strerror(errno) << "\n";
        return 1;
    }
    // A peer closing a socket must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 1) std::cerr << program << ": arguments are ignored\n";

    Deployment deployment = Deployment::fromEnvironment();
    if (auto error = deployment.check()) {
        std::cerr << program << ": " << error->localizedDescription() << "\n";
        return 1;
    }
    if (auto error = checkServiceSecrets(deployment)) {
        std::cerr << program << ": " << error->localizedDescription() << "\n";
        return 1;
    }

    // Before any thread: taking the passed sockets clears variables of the environment.
    const std::size_t passed = ListenSockets::adoptFromEnvironment();
    const rlim_t descriptors = ListenSockets::raiseDescriptorLimit();

    OptError clockError;
    std::unique_ptr<TestClockControl> testClock = TestClockControl::fromDeployment(deployment, &clockError);
    if (clockError) {
        std::cerr << program << ": " << clockError->localizedDescription() << "\n";
        return 1;
    }

    auto mainQueue = MainQueue::shared();
    KavloServiceEnvironment environment;
    environment.mainQueue = mainQueue;
    if (testClock) environment.clock = testClock->clock();
    auto service = std::make_unique<KavloService>(deployment, std::move(edition), environment);
    log::info("KavloService: ", descriptors, " descriptors; ", passed, " listening socket(s) passed");
    service->start();
    signals.watch(mainQueue);
    sd_notify(0, "READY=1");

    mainQueue->run();

    const int sig = signals.received();
    log::info("KavloService: ", sig ? strsignal(sig) : "stop", " received; writing the store and stopping");
    sd_notify(0, "STOPPING=1");
    // A restart keeps the redirect rules, so nobody browses unfiltered in the gap; a stop takes
    // them down. The redirector outlives the service so no list arrives after it retired.
    const bool restarting = pendingStopOfThisUnit() == PendingStop::restart;
    KavloRedirectorPtr redirector = service->kavloDriver();
    service->flush();
    service.reset();
    if (redirector && !restarting) {
        redirector->retire();
        redirector->waitUntilIdle();
        log::info("KavloService: the redirect rules are removed");
    } else if (redirector) {
        log::info("KavloService: restarting; the redirect rules stay");
    }
    redirector.reset();
    log::info("KavloService: stopped");
    log::flush();
    return 0;
}

}  // namespace kavlo
