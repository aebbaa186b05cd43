// kavlo-logind-standin: logind's part on a demo bus, so that one account is the console user
// with a graphical session. Serves seat0's active session (the account's uid and name, the
// session's class and type, and the session leader, whose environment names the display) with
// logind's interface until SIGTERM or SIGINT.
//
//   kavlo-logind-standin --bus ADDRESS --uid UID --leader PID [--name NAME] [--session ID]
//                        [--class user|greeter|lock-screen] [--type x11|wayland|tty]

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/support/FakeLogind.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: kavlo-logind-standin --bus ADDRESS --uid UID --leader PID [--name NAME] [--session ID]\n"
                 "                            [--class user|greeter|lock-screen] [--type x11|wayland|tty]\n");
    return 2;
}

template <typename T>
bool number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    std::string bus;
    kavlo::test::FakeSeat seat;
    bool haveUid = false, haveLeader = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i], value = argv[i + 1];
        if (flag == "--bus") {
            bus = value;
        } else if (flag == "--uid") {
            haveUid = number(value, seat.uid);
            if (!haveUid) return usage();
        } else if (flag == "--leader") {
            haveLeader = number(value, seat.leader) && seat.leader > 0;
            if (!haveLeader) return usage();
        } else if (flag == "--session") {
            // A bus path element: letters, digits and underscores, as logind's ids are.
            if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                }))
                return usage();
            seat.sessionId = value;
        } else if (flag == "--name") {
            seat.userName = value;
        } else if (flag == "--class") {
            if (value != "user" && value != "greeter" && value != "lock-screen") return usage();
            seat.sessionClass = value;
        } else if (flag == "--type") {
            if (value != "x11" && value != "wayland" && value != "tty") return usage();
            seat.type = value;
        } else {
            return usage();
        }
    }
    if (argc % 2 == 0 || bus.empty() || !haveUid || !haveLeader) return usage();

    // Block the stop signals before the serving thread starts, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    kavlo::test::FakeLogind logind(bus, seat);
    if (!logind.ok()) {
        std::fprintf(stderr, "kavlo-logind-standin: %s\n", logind.error().c_str());
        return 1;
    }
    std::printf("console uid %u, session %s (%s, %s), leader %d\n", static_cast<unsigned>(seat.uid),
                seat.sessionId.c_str(), seat.sessionClass.c_str(), seat.type.c_str(), static_cast<int>(seat.leader));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
