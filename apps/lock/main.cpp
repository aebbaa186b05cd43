// Horalux: the screen-time lock a child sees when the time is up, started by the service as the
// child with the block's options; it takes what the service hands it on standard input.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QtWidgets/QApplication>

#include <string>
#include <vector>

#include "apps/common/qt/Fonts.h"
#include "apps/lock/LockApplication.h"
#include "apps/lock/core/LockMessages.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"

namespace {

// The service writes the hand-over and closes the pipe at once; a terminal or a pipe that stays
// open gives nothing after a short wait.
std::string readStandardInput() {
    std::string bytes;
    if (::isatty(0)) return bytes;
    char buffer[4096];
    while (bytes.size() <= kavlo::lock::kHandOverLimit) {
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: SIGTERM is taken by the event loop and runs the quit sequence.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    // Standard output is the service's pipe; a restarted service no longer reads it, and the lock
    // must not die of its next log line.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv, argv + argc);
    kavlo::log::addConsoleSink();
    const kavlo::lock::LaunchHandOver handOver = kavlo::lock::readLaunchHandOver(readStandardInput());
    // The dashboard's web engine needs it set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Horalux"));
    QApplication::setDesktopFileName(QStringLiteral("com.kavlo.Horalux"));
    // Windows come and go with the screens; only the quit sequence ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setFont(kavlo::apps::kavloRegularFontForSize14());

    // The service starts the lock with a bare environment: its settings come from the
    // applications' file, as every application's do.
    kavlo::lock::LockApplication lock(kavlo::Deployment::forApplications(), arguments, handOver);
    lock.start();
    return QApplication::exec();
}
