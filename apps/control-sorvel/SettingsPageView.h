#pragma once

// The settings page's widget ("SettingsViewController"), thin over SettingsPagePresenter: four
// switch rows (the staging row exists but never shows) and the uninstall area below them.
// Object names: "notifierSwitch", "checkUpdateSwitch", "downloadUpdateSwitch",
// "sendDiagnosticsSwitch", "useStagingSwitch" (accessible description "on" or "off"), their
// captions "...Label", "uninstallConfirmView", "uninstallButton", "uninstallStatusLabel",
// "uninstallYes", "uninstallNo", "uninstallOk", "uninstallProgress".

#include <QtWidgets/QWidget>

#include <array>
#include <functional>
#include <memory>

#include "apps/control-sorvel/core/SettingsPagePresenter.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kavlo::sorvel {

class SettingsViewController : public QWidget {
public:
    SettingsViewController(std::shared_ptr<SettingsPagePresenter> presenter, QWidget* parent = nullptr);

    SettingsPagePresenter& presenter() { return *presenter_; }
    // The header's back button: the page closes.
    void backPressed();

    std::function<void()> onClosed;

private:
    void render();

    std::shared_ptr<SettingsPagePresenter> presenter_;
    std::array<QPushButton*, kSorvelSwitchCount> switches_{};
    std::array<QLabel*, kSorvelSwitchCount> captions_{};
    QWidget* uninstallConfirmView_ = nullptr;
    QPushButton* uninstallButton_ = nullptr;
    QLabel* uninstallStatusLabel_ = nullptr;
    QPushButton* uninstallYes_ = nullptr;
    QPushButton* uninstallNo_ = nullptr;
    QPushButton* uninstallOk_ = nullptr;
    QProgressBar* uninstallProgress_ = nullptr;
};

}  // namespace kavlo::sorvel
