#pragma once

// Adding a child: the picture, the name, the birthday lists, the supervision choice and Done,
// bound to AddChildPresenter. The picture is chosen from a file and sent as a 300 x 300 PNG.

#include <memory>
#include <optional>
#include <string>

#include "apps/control/ControlScreen.h"
#include "apps/control/core/AddChildPresenter.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace kavlo::apps {
class CircleImage;
}

namespace kavlo::control {

class AddChildUserViewController : public ControlScreen {
public:
    AddChildUserViewController(ControlShell& shell, std::optional<ui::SystemUser> systemUser,
                               std::string cameFromViewController);
    void appeared() override;
    void handle(NavEvent event) override;

    // The picture file the parent chose; one that cannot be read as an image changes nothing.
    void takePictureFrom(const QString& path);

private:
    void render();

    std::shared_ptr<AddChildPresenter> presenter_;
    apps::CircleImage* userProfileImageView_ = nullptr;
    QLineEdit* usernameTextfield_ = nullptr;
    QComboBox* dayComboBox_ = nullptr;
    QComboBox* monthComboBox_ = nullptr;
    QComboBox* yearComboBox_ = nullptr;
    QLabel* monitorOnlyRadio_ = nullptr;
    QLabel* monitorAndManageRadio_ = nullptr;
    QPushButton* doneButton_ = nullptr;
    QLabel* statusText_ = nullptr;
    QProgressBar* progressIndicator_ = nullptr;
    bool shown_ = false;
};

}  // namespace kavlo::control
