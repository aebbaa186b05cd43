#include "apps/lock/LockApplication.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>

#include <algorithm>

#include "apps/common/core/AppSettings.h"
#include "apps/common/qt/NotificationBridge.h"
#include "apps/common/qt/QtMainExecutor.h"
#include "apps/common/qt/TestHook.h"
#include "apps/lock/LockPanels.h"
#include "apps/lock/LockWindow.h"
#include "apps/lock/core/Dashboard.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/peer/RunningApplications.h"
#include "platform/process/ProcessTable.h"

namespace kavlo::lock {

namespace {

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t to = text.find(',', from);
        if (to == std::string::npos) to = text.size();
        if (to > from) out.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    return out;
}

bool switchToolExists(const Deployment& deployment) {
    auto command = deployment.value("KAVLO_SESSION_SWITCH_COMMAND");
    if (!command || command->empty()) return false;
    const std::string program = command->substr(0, command->find(' '));
    return !program.empty() && program.front() == '/' && ::access(program.c_str(), X_OK) == 0;
}

}  // namespace

LockApplication::LockApplication(const Deployment& deployment, const std::vector<std::string>& arguments,
                                 LaunchHandOver handOver)
    : deployment_(deployment),
      model_(parseScreenTimeArguments(arguments), switchToolExists(deployment)),
      handOver_(std::move(handOver)) {
    identity_.userName = model_.arguments().username;
    identity_.tokenConstant = handOver_.tokenConstant;
    identity_.pid = ::getpid();
    identity_.trustedUid = handOver_.serviceUid;
}

LockApplication::~LockApplication() {
    hook_.reset();
    requests_.reset();
    for (auto& [screen, window] : windows_) delete window.data();
    bridge_.reset();
    center_.reset();
}

void LockApplication::start() {
    executor_ = std::make_shared<apps::QtMainExecutor>();
    watchTermination();
    // The lock comes first: nothing waits for the bus before every screen is covered.
    for (QScreen* screen : QGuiApplication::screens()) addScreen(screen);
    connect(qApp, &QGuiApplication::screenAdded, this, [this](QScreen* screen) { addScreen(screen); });
    connect(qApp, &QGuiApplication::screenRemoved, this, [this](QScreen* screen) { removeScreen(screen); });
    showModel();
    reassert();
    log::info("Horalux: locked ", windows_.size(), " screen(s) for ", identity_.userName.value_or("(no user)"),
              model_.mode().dashboardOnly ? " (dashboard only)" : "");

    DistributedNotificationCenter::Options busOptions;
    if (auto bus = deployment_.value("KAVLO_DBUS_ADDRESS")) busOptions.busAddress = *bus;
    busOptions.trustedUid = handOver_.serviceUid;
    center_ = std::make_shared<DistributedNotificationCenter>(busOptions);
    bridge_ = std::make_unique<apps::NotificationBridge>(center_, executor_, handOver_.serviceUid);
    requests_ =
        bridge_->observeService(kRequestNotification, [this](const Notification& note) { handleRequest(note); });
    // The dashboard the launch named opens once the lock is shown; the web engine starts then.
    if (model_.mode().opensDashboardAtOnce) {
        QTimer::singleShot(0, this, [this] {
            if (panels_) panels_->setDashboardVisible(true, model_.arguments().dashboardToken);
        });
    } else if (model_.mode().asksForDashboardAtOnce) {
        QTimer::singleShot(0, this, [this] {
            if (panels_) panels_->openDashboard(true);
        });
    }
    if (!identity_.tokenConstant)
        log::warn("Horalux: no token constant was handed over; the service's requests are not taken");
    log::info("Horalux: ready");
}

void LockApplication::watchTermination() {
    // SIGTERM was blocked in every thread before the first started (main): it is read here.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        log::error("Horalux: cannot watch for SIGTERM");
        return;
    }
    termination_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(termination_, &QSocketNotifier::activated, this, [this, fd] {
        signalfd_siginfo info{};
        while (::read(fd, &info, sizeof info) > 0) {}
        log::info("Horalux: terminated");
        quitLockApplication(true);
    });
}

LockPanelSettings LockApplication::panelSettings() const {
    const auto apps = apps::AppSettings::fromDeployment(deployment_);
    LockPanelSettings s;
    s.controlHost = apps.controlHost;
    s.controlPort = apps.controlPort;
    s.hashPlaceholder = handOver_.uiHashPlaceholder ? handOver_.uiHashPlaceholder : apps.hashPlaceholder;
    s.serviceUid = handOver_.serviceUid;
    std::string site = deployment_.dashboardURL();
    while (!site.empty() && site.back() == '/') site.pop_back();
    s.dashboardBase = site + kDashboardPath;
    std::string command = deployment_.lockLogoutCommand();
    for (std::size_t from = 0; from < command.size();) {
        const std::size_t to = std::min(command.find(' ', from), command.size());
        if (to > from) s.logOutCommand.push_back(command.substr(from, to - from));
        from = to + 1;
    }
    return s;
}

void LockApplication::addScreen(QScreen* screen) {
    if (!screen || windows_.count(screen)) return;
    const bool primary = !primary_ && (screen == QGuiApplication::primaryScreen() || windows_.empty());
    LockWindow::Actions actions;
    actions.lostFocus = [this] {
        // Another of the lock's windows may hold the focus; anything else may not.
        QWidget* active = QApplication::activeWindow();
        const bool ours = std::any_of(windows_.begin(), windows_.end(),
                                      [&](const auto& w) { return w.second && w.second.data() == active; });
        if (!ours) reassert();
    };
    if (primary) {
        actions.graceTime = [this] {
            if (panels_) panels_->showGraceTime();
        };
        actions.dashboard = [this] {
            if (panels_) panels_->openDashboard();
        };
        actions.switchUser = [this] {
            if (panels_) panels_->showLogOutConfirmation();
        };
    }
    auto* window = new LockWindow(screen, primary, std::move(actions));
    windows_[screen] = window;
    if (primary) {
        primary_ = window;
        LockPanels::Hooks hooks;
        hooks.resumeBrowsers = [this] {
            okToTerminate_ = true;
            resumeBrowsers();
        };
        hooks.dashboardClosedQuit = [this] {
            post(kDashboardClosedNotification, dashboardClosedNotice(::getuid()));
            quitLockApplication(true);
        };
        panels_ = new LockPanels(window, panelSettings(), executor_, model_.mode().dashboardOnly, std::move(hooks));
        hook_ = apps::TestHook::fromEnvironment(window, [] { return QStringLiteral("ViewController"); });
        if (hook_) {
            hook_->addCommand(QStringLiteral("page"),
                              [this](const QString&) { return panels_ ? panels_->pageReport() : QByteArray("{}"); });
        }
    }
    connect(screen, &QScreen::geometryChanged, window, [window] { window->cover(); });
    window->show(model_);
    window->QWidget::show();
    window->cover();
    if (primary) reassert();
}

void LockApplication::removeScreen(QScreen* screen) {
    auto it = windows_.find(screen);
    if (it == windows_.end()) return;
    QPointer<LockWindow> window = it->second;
    windows_.erase(it);
    if (window != primary_) {
        delete window.data();
        return;
    }
    // The controls move to a screen that stays.
    hook_.reset();
    primary_ = nullptr;
    std::vector<QScreen*> rest;
    for (auto& [s, w] : windows_) {
        rest.push_back(s);
        delete w.data();
    }
    windows_.clear();
    delete window.data();
    for (QScreen* s : rest) addScreen(s);
    reassert();
}

LockWindow* LockApplication::primaryWindow() const { return primary_.data(); }

void LockApplication::reassert() {
    for (auto& [screen, window] : windows_) {
        if (!window) continue;
        window->cover();
        window->raise();
    }
    if (LockWindow* primary = primaryWindow()) {
        primary->activateWindow();
        primary->setFocus();
        // X11: a real grab of the keyboard and the pointer for this client's windows. Taken on
        // the window, not the widget: a widget's grab would send every key and click to the
        // window itself, and no button or field of the lock could be used.
        if (QWindow* handle = primary->windowHandle()) {
            handle->setKeyboardGrabEnabled(true);
            handle->setMouseGrabEnabled(true);
        }
    }
}

void LockApplication::showModel() {
    for (auto& [screen, window] : windows_)
        if (window) window->show(model_);
}

void LockApplication::handleRequest(const Notification& note) {
    auto request = readLockRequest(note, identity_);
    if (std::holds_alternative<RefreshRequest>(request)) {
        log::info("Refresh!");
        if (auto answer = refreshAnswer(identity_)) post(kResponseNotification, *answer);
    } else if (auto* end = std::get_if<NewEndRequest>(&request)) {
        log::info(end->kind ? "Update Blocker: " : "Update Duration!!! ", end->kind.value_or(""), " ", end->endMinute);
        if (model_.apply(*end)) showModel();
    }
}

void LockApplication::post(const char* name, const Dictionary& info) {
    if (center_) center_->post(name, {}, info);
}

void LockApplication::resumeBrowsers() const {
    const auto browsers = splitList(deployment_.lockBrowsers());
    if (browsers.empty()) return;
    // Only this user's own processes, found by the browsers' identities.
    RunningApplications applications;
    for (pid_t pid : ProcessTable().pidsOfUser(::getuid())) {
        auto identity = applications.identifierForPid(pid);
        if (identity && std::find(browsers.begin(), browsers.end(), *identity) != browsers.end()) ::kill(pid, SIGCONT);
    }
}

void LockApplication::quitLockApplication(bool notice) {
    if (okToTerminate_) return;  // already on its way out
    okToTerminate_ = true;
    if (!notice) shouldSendNotification_ = false;
    resumeBrowsers();
    if (shouldSendNotification_) {
        if (auto info = terminationNotice(identity_)) post(kTerminationNotification, *info);
    }
    requests_.reset();
    // A receiver asks the bus who sent a notice; the program stays connected a moment so the
    // answer is still there, with its windows already gone.
    for (auto& [screen, window] : windows_) {
        if (!window) continue;
        if (QWindow* handle = window->windowHandle()) {
            handle->setKeyboardGrabEnabled(false);
            handle->setMouseGrabEnabled(false);
        }
        window->hide();
    }
    QTimer::singleShot(1000, this, [this] {
        // The center sends what was posted before it goes.
        bridge_.reset();
        center_.reset();
        QCoreApplication::exit(0);
    });
}

}  // namespace kavlo::lock
