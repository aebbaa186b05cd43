#pragma once

// The sign-in screen's widgets over its presenter: the form, the two message lines, the
// protected badge, the status area.

#include <QtWidgets/QWidget>
#include <memory>

#include "apps/control-sorvel/core/LoginPresenter.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace kavlo::sorvel {

class LoginViewController : public QWidget {
public:
    LoginViewController(std::shared_ptr<LoginPresenter> presenter, QWidget* parent = nullptr);
    ~LoginViewController() override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void render();
    void layoutContent();

    std::shared_ptr<LoginPresenter> presenter_;
    QWidget* loginContentView_;
    QLabel* loginLabel_;
    QLabel* titleStatusMessage_;
    QLabel* errorStatusMessage_;
    QLineEdit* email_;
    QLineEdit* password_;
    QPushButton* loginButton_;
    QLabel* protectedLogo_;
    QLabel* protectedLabel_;
    QLabel* loggingInLabel_;
    QLabel* registeringDeviceLabel_;
    QLabel* settingUpLabel_;
    QLabel* pleaseWaitLabel_;
    QProgressBar* loggingInProgressIndicator_;
    QProgressBar* registeringDeviceProgressIndicator_;
    QProgressBar* settingUpProgressIndicator_;
    QProgressBar* mainProgressIndicator_;
};

}  // namespace kavlo::sorvel
