#include "apps/common/qt/QtLauncher.h"

#include <unistd.h>

#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>

#include <cstdlib>
#include <map>

#include "apps/common/qt/QtMainExecutor.h"
#include "platform/log/Log.h"
#include "platform/process/Process.h"

namespace kavlo::apps {

bool QtLauncher::openURL(const std::string& url) {
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = address.scheme();
    if (!address.isValid() || address.host().isEmpty() ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        log::warn("not opened: not a web address");
        return false;
    }
    return QDesktopServices::openUrl(address);
}

bool QtLauncher::startProgram(const std::string& path, const std::vector<std::string>& arguments,
                              const std::string& standardInput, std::function<void(bool ok)> finished) {
    if (path.empty() || path.front() != '/') return false;
    ProcessOptions options;
    options.program = path;
    options.arguments = arguments;
    options.input = standardInput;
    std::map<std::string, std::string> session;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
                             "DBUS_SESSION_BUS_ADDRESS", "HOME", "USER", "LOGNAME"}) {
        if (const char* v = std::getenv(name)) session[name] = v;
    }
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (entry.starts_with("KAVLO_") && eq != std::string::npos) session[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    options.environment = childEnvironment(std::move(session));
    bool started = true;
    auto process = Process::start(std::move(options), std::make_shared<QtMainExecutor>(),
                                  [finished = std::move(finished)](ProcessResult result) {
                                      if (result.error) log::error("could not start a program");
                                      if (finished) finished(result.succeeded());
                                  });
    if (process->pid() < 0) started = false;
    return started;
}

}  // namespace kavlo::apps
