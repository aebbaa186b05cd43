#pragma once

// The pop-over's root: the "Dashboard" and "Parent Menu" tabs over a container that holds the
// status panel for the last status (rebuilt for every reply, every time the pop-over opens and
// whenever "Parent Menu" is chosen) or the dashboard tab.

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>
#include <string>

#include "apps/notifier/core/NotifierPanels.h"
#include "apps/notifier/core/NotifierStatus.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kavlo::notifier {

class ViewController : public QWidget {
public:
    struct Delegate {
        std::function<void(const PanelCommand& command)> panelCommand;
        std::function<void()> openDashboard;
    };

    ViewController(Delegate delegate, std::optional<std::string> macUserName, QWidget* parent = nullptr);

    void applyStatus(const KavloStatusInfo& info);
    // Tab looks and the panel, each time the pop-over opens.
    void viewWillAppear();
    void viewDidAppear();
    void dashboardButtonClicked();
    void parentMenuButtonClicked();

    // The identifier of what the container shows (a panel's class or the dashboard tab).
    QString currentIdentifier() const;
    std::optional<int> currentMenu() const { return currentMenu_; }

private:
    void showContainer();
    void showDashboard();
    void setContainerContent(QWidget* content);
    void styleTabs(int selected, bool opening);

    Delegate delegate_;
    std::optional<std::string> macUserName_;
    KavloStatusInfo info_;
    std::optional<int> currentMenu_;
    QPushButton* dashboardButton_ = nullptr;
    QPushButton* parentMenuButton_ = nullptr;
    QWidget* dashboardActiveIndicatorView_ = nullptr;
    QWidget* parentMenuActiveIndicatorView_ = nullptr;
    QLabel* parentMenuLockImageView_ = nullptr;
    QWidget* separatorView_ = nullptr;
    QWidget* containerView_ = nullptr;
    QVBoxLayout* containerLayout_ = nullptr;
    QWidget* content_ = nullptr;
};

}  // namespace kavlo::notifier
