#pragma once

// The sign-in screen's widgets ("ViewController"): the landing carousel on the left, the sign-in
// group (or the reset group in its place) on the right, bound to SignInPresenter.

#include <memory>
#include <optional>

#include "apps/control/ControlScreen.h"
#include "apps/control/core/SignInPresenter.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class QToolButton;
class QVariantAnimation;
class QVBoxLayout;

namespace kavlo::control {

class SignInViewController : public ControlScreen, public SignInView {
public:
    SignInViewController(ControlShell& shell, std::optional<ui::LoginArguments> args);
    ~SignInViewController() override;

    // Shown in place of a screen whose command found the session gone.
    void sessionExpired();

    void appeared() override;
    void handle(NavEvent event) override;
    void render(const SignInViewState& state) override;
    void setCredentialFields(const std::string& email, const std::string& password) override;

    SignInPresenter& presenter() { return *presenter_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildCarousel();
    QWidget* buildForm();
    void scrollToPage(int page, bool animated);
    void carouselScrolled();

    std::shared_ptr<SignInPresenter> presenter_;
    QScrollArea* colViewScrollView_ = nullptr;
    QWidget* colView_ = nullptr;
    QWidget* pages_[2] = {};
    QWidget* pageControlOneView_ = nullptr;
    QWidget* pageControlTwoView_ = nullptr;
    QTimer* scrollEnd_ = nullptr;
    QVariantAnimation* pageAnimation_ = nullptr;
    bool settling_ = false;

    QLabel* loginTitleHeading_ = nullptr;
    QLabel* emailLabel_ = nullptr;
    QLineEdit* emailTextField_ = nullptr;
    QLabel* passwordLabel_ = nullptr;
    QLineEdit* passwordTextField_ = nullptr;
    QLineEdit* revealPasswordTextField_ = nullptr;
    QToolButton* revealPasswordButton_ = nullptr;
    QPushButton* forgotPasswordButton_ = nullptr;
    QPushButton* loginButtonProperty_ = nullptr;
    QLabel* noAccountText_ = nullptr;
    QPushButton* signUpButtonProperty_ = nullptr;
    QLabel* errorMessageLabel_ = nullptr;
    QPushButton* tryAgainButtonProperty_ = nullptr;
    QProgressBar* progressIndicator_ = nullptr;
    QWidget* signInGroup_ = nullptr;
    QVBoxLayout* signInColumn_ = nullptr;
    QVBoxLayout* resetColumn_ = nullptr;
    QWidget* resetGroup_ = nullptr;
    QLabel* forgotPasswordHeading_ = nullptr;
    QLabel* forgotPasswordResetLinkText_ = nullptr;
    QLabel* forgotPasswordEmailLabel_ = nullptr;
    QLineEdit* forgotPasswordEmailTextField_ = nullptr;
    QPushButton* sendLinkButtonProperty_ = nullptr;
    bool shown_ = false;
};

}  // namespace kavlo::control
