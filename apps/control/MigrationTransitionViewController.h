#pragma once

// The hand-over screen's widgets ("MigrationTransitionViewController"), bound to
// MigrationPresenter. It shows no side menu and leaves the toolbar as it is.

#include <memory>

#include "apps/control/ControlScreen.h"
#include "apps/control/core/MigrationPresenter.h"

class QLabel;
class QPushButton;

namespace kavlo::control {

class MigrationTransitionViewController : public ControlScreen, public MigrationView {
public:
    MigrationTransitionViewController(ControlShell& shell, std::string userEmail, std::string userPassword);

    void render(const MigrationViewState& state) override;

private:
    std::shared_ptr<MigrationPresenter> presenter_;
    QLabel* migrationTextLabel_ = nullptr;
    QLabel* migrationErrorLabel_ = nullptr;
    QPushButton* continueButtonProperty_ = nullptr;
};

}  // namespace kavlo::control
