#pragma once

// What the child can do from the lock screen beyond it: ask for grace time (a failed request
// says so and keeps the pop-up), log out after a confirmation, and open the child's dashboard in
// a web view that goes nowhere but the dashboard's own origin. All of it lives in the primary
// lock window; the web engine is made only when the dashboard first opens.

#include <sys/types.h>

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/lock/core/LockMessages.h"
#include "client/UIConnection.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace kavlo::lock {

class LockWindow;
class DashboardView;

struct LockPanelSettings {
    std::string controlHost = "localhost";
    std::int64_t controlPort = 60440;
    std::optional<std::string> hashPlaceholder;
    uid_t serviceUid = 0;
    std::string dashboardBase;
    // The log-out command's argv; the user id is appended.
    std::vector<std::string> logOutCommand;
};

class LockPanels : public QObject {
public:
    struct Hooks {
        std::function<void()> resumeBrowsers;
        // Dashboard-only: closing the dashboard ends the program (with its notices).
        std::function<void()> dashboardClosedQuit;
    };

    LockPanels(LockWindow* window, LockPanelSettings settings, ExecutorPtr executor, bool dashboardOnly, Hooks hooks);
    ~LockPanels() override;

    void showGraceTime();
    void showLogOutConfirmation();
    // Asks the service for the dashboard's token, then opens it. With `orBase`, a failed or empty
    // answer opens the dashboard's base address instead of leaving the lock screen as it is.
    void openDashboard(bool orBase = false);
    // Opens the dashboard with a token already known (the launch's "-t").
    void setDashboardVisible(bool visible, const std::optional<std::string>& token = std::nullopt);
    // What the dashboard's view shows, as JSON for the test hook's "page": "url", "title" and
    // "text" (the page's plain text, read when a load ends); {} before it opens.
    QByteArray pageReport() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct ConnectionDelegate;
    std::shared_ptr<ui::UIConnection> connection();
    void place();
    void sendGraceTime();
    void resetGraceTime();
    void logOut();
    void closeDashboard();
    void updateNavigation();

    QPointer<LockWindow> window_;
    QObject* windowObject_;
    LockPanelSettings settings_;
    ExecutorPtr executor_;
    bool dashboardOnly_;
    Hooks hooks_;
    std::shared_ptr<ConnectionDelegate> delegate_;
    std::shared_ptr<ui::UIConnection> connection_;

    QWidget* gracePopUp_ = nullptr;
    QComboBox* timeComboBox_ = nullptr;
    QPlainTextEdit* textView_ = nullptr;
    QLabel* graceError_ = nullptr;
    QPushButton* sendButton_ = nullptr;
    QWidget* sentPopUp_ = nullptr;
    QLabel* sentText_ = nullptr;
    QWidget* logOutPopUp_ = nullptr;
    QWidget* navBar_ = nullptr;
    QWidget* webContainer_ = nullptr;
    QPushButton* backButton_ = nullptr;
    QPushButton* forwardButton_ = nullptr;
    QPushButton* refreshButton_ = nullptr;
    QProgressBar* webProgress_ = nullptr;
    QPointer<DashboardView> web_;
    std::string dashboard_;
    QString pageText_;
};

}  // namespace kavlo::lock
