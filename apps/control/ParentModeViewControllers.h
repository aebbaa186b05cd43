#pragma once

// The parent-mode screens' widgets: the durations and Enable
// ("EnablingParentModeViewController") and until when it lasts with the stop
// ("ParentModeEnabledViewController"), bound to their presenters.

#include <memory>

#include "apps/control/ControlScreen.h"
#include "apps/control/DeviceScreenParts.h"
#include "apps/control/core/ParentModePresenter.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kavlo::control {

class EnablingParentModeViewController : public ControlScreen {
public:
    explicit EnablingParentModeViewController(ControlShell& shell);
    void appeared() override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();

    std::shared_ptr<EnablingParentModePresenter> presenter_;
    QLabel* radios_[5] = {};
    QLabel* optionLabels_[5] = {};
    QLineEdit* hoursTextField_ = nullptr;
    QLineEdit* minutesTextField_ = nullptr;
    QPushButton* enableButton_ = nullptr;
    QLabel* errorLine_ = nullptr;
    parts::PopUp noChild_;
    parts::PopUp confirmation_;
};

class ParentModeEnabledViewController : public ControlScreen {
public:
    explicit ParentModeEnabledViewController(ControlShell& shell);
    void appeared() override;

private:
    void render();

    std::shared_ptr<ParentModeEnabledPresenter> presenter_;
    QLabel* parentModeEnabledLabel_ = nullptr;
    QLabel* durationLabel_ = nullptr;
    QPushButton* disableButton_ = nullptr;
    QLabel* errorLine_ = nullptr;
};

}  // namespace kavlo::control
