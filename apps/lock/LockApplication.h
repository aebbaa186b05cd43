#pragma once

// The lock program: a lock window on every screen (following screens added and removed), the
// keyboard and pointer held, the service's requests over the bus, and the one quit sequence
// every way out takes (resume the browsers, the termination notice unless told otherwise).

#include <sys/types.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/common/core/Notifications.h"
#include "apps/lock/core/LockMessages.h"
#include "apps/lock/core/LockScreenModel.h"
#include "platform/deployment/Deployment.h"

class QScreen;
class QSocketNotifier;

namespace kavlo {
class DistributedNotificationCenter;
namespace apps {
class NotificationBridge;
class QtMainExecutor;
class TestHook;
}  // namespace apps
}  // namespace kavlo

namespace kavlo::lock {

class LockWindow;
class LockPanels;
struct LockPanelSettings;

class LockApplication : public QObject {
public:
    LockApplication(const Deployment& deployment, const std::vector<std::string>& arguments, LaunchHandOver handOver);
    ~LockApplication() override;

    void start();
    // The quit sequence: lets the application end, resumes this user's browsers, posts the
    // termination notice when `notice`, then quits.
    void quitLockApplication(bool notice = true);
    const LockScreenModel& model() const { return model_; }

private:
    void addScreen(QScreen* screen);
    void removeScreen(QScreen* screen);
    LockWindow* primaryWindow() const;
    // Raises every window and takes the keyboard and the pointer (again).
    void reassert();
    void handleRequest(const Notification& note);
    void showModel();
    void resumeBrowsers() const;
    void post(const char* name, const Dictionary& info);
    void watchTermination();
    LockPanelSettings panelSettings() const;

    Deployment deployment_;
    LockScreenModel model_;
    LockIdentity identity_;
    LaunchHandOver handOver_;
    bool okToTerminate_ = false;
    bool shouldSendNotification_ = true;
    std::shared_ptr<apps::QtMainExecutor> executor_;
    std::shared_ptr<DistributedNotificationCenter> center_;
    std::unique_ptr<apps::NotificationBridge> bridge_;
    apps::Subscription requests_;
    std::map<QScreen*, QPointer<LockWindow>> windows_;
    QPointer<LockWindow> primary_;
    QPointer<LockPanels> panels_;
    std::unique_ptr<apps::TestHook> hook_;
    QSocketNotifier* termination_ = nullptr;
};

}  // namespace kavlo::lock
