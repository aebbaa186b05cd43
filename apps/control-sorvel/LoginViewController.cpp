#include "apps/control-sorvel/LoginViewController.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"
#include "apps/common/qt/Style.h"
#include "apps/control-sorvel/SorvelWidgets.h"
#include "apps/control-sorvel/core/KavloUIPresenter.h"

namespace kavlo::sorvel {

namespace {

constexpr int kFormWidth = 320;
constexpr int kFormHeight = 250;

QString fieldStyle() {
    return QStringLiteral(
               "QLineEdit { background: white; border: 1px solid %1; border-radius: 2px; padding: 0 8px; "
               "color: %2; }")
        .arg(apps::cssColour(colour::kFieldBorder), apps::cssColour(apps::colours::kText));
}

QString buttonStyle(bool pressed) {
    return QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 2px; color: white; }")
        .arg(apps::cssColour(pressed ? colour::kButtonPressed : colour::kButton), apps::cssColour(colour::kButton));
}

QProgressBar* indicator(QWidget* parent, const char* outlet) {
    auto* bar = named(new QProgressBar(parent), outlet);
    bar->setTextVisible(false);
    bar->setFixedSize(16, 16);
    return bar;
}

void applyItem(QLabel* label, const StatusItem& item) {
    label->setText(QString::fromStdString(item.text));
    label->setVisible(item.visible);
}

void applyIndicator(QProgressBar* bar, const StatusItem& item) {
    bar->setVisible(item.visible);
    // A busy bar while animated.
    bar->setRange(0, item.animating ? 0 : 1);
}

}  // namespace

LoginViewController::LoginViewController(std::shared_ptr<LoginPresenter> presenter, QWidget* parent)
    : QWidget(parent), presenter_(std::move(presenter)) {
    setObjectName(QString::fromLatin1(screen::kLogin));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);

    protectedLogo_ = named(new QLabel(this), "protectedLogo");
    protectedLogo_->setPixmap(apps::kavloPixmap(QStringLiteral("kavloMark.svg"), QSize(40, 40)));
    protectedLabel_ = named(new QLabel(QStringLiteral("This Mac is protected by Kavlo"), this), "protectedLabel");
    protectedLabel_->setFont(apps::kavloSemiBoldFontForSize14());
    apps::styleLabel(protectedLabel_, colour::kButton);

    loginContentView_ = named(new QWidget(this), "loginContentView");
    titleStatusMessage_ = named(new QLabel(loginContentView_), "titleStatusMessage");
    titleStatusMessage_->setFont(apps::kavloSemiBoldFontForSize16());
    titleStatusMessage_->setAlignment(Qt::AlignCenter);
    apps::styleLabel(titleStatusMessage_, apps::colours::kText);
    loginLabel_ =
        named(new QLabel(QStringLiteral("Log in with your Kavlo parent account"), loginContentView_), "loginLabel");
    loginLabel_->setFont(apps::kavloSemiBoldFontForSize16());
    loginLabel_->setAlignment(Qt::AlignCenter);
    apps::styleLabel(loginLabel_, apps::colours::kText);
    email_ = named(new QLineEdit(loginContentView_), "email");
    email_->setPlaceholderText(QStringLiteral("Email"));
    password_ = named(new QLineEdit(loginContentView_), "password");
    password_->setPlaceholderText(QStringLiteral("Password"));
    password_->setEchoMode(QLineEdit::Password);
    for (QLineEdit* field : {email_, password_}) {
        field->setStyleSheet(fieldStyle());
        field->setFont(apps::kavloRegularFontForSize14());
    }
    loginButton_ = named(new QPushButton(QStringLiteral("Log In"), loginContentView_), "loginButton");
    loginButton_->setFont(apps::kavloSemiBoldFontForSize14());
    loginButton_->setCursor(Qt::PointingHandCursor);
    errorStatusMessage_ = named(new QLabel(loginContentView_), "errorStatusMessage");
    errorStatusMessage_->setFont(apps::kavloRegularFontForSize12());
    errorStatusMessage_->setAlignment(Qt::AlignCenter);
    errorStatusMessage_->setWordWrap(true);
    apps::styleLabel(errorStatusMessage_, apps::colours::kError);

    titleStatusMessage_->setGeometry(0, 0, kFormWidth, 24);
    loginLabel_->setGeometry(0, 28, kFormWidth, 24);
    email_->setGeometry(0, 64, kFormWidth, 34);
    password_->setGeometry(0, 108, kFormWidth, 34);
    loginButton_->setGeometry(0, 156, kFormWidth, 36);
    errorStatusMessage_->setGeometry(0, 200, kFormWidth, 40);

    loggingInLabel_ = named(new QLabel(this), "loggingInLabel");
    registeringDeviceLabel_ = named(new QLabel(this), "registeringDeviceLabel");
    settingUpLabel_ = named(new QLabel(this), "settingUpLabel");
    pleaseWaitLabel_ =
        named(new QLabel(QStringLiteral("Please wait, this can take a minute"), this), "pleaseWaitLabel");
    for (QLabel* l : {loggingInLabel_, registeringDeviceLabel_, settingUpLabel_, pleaseWaitLabel_}) {
        l->setFont(apps::kavloRegularFontForSize12());
        apps::styleLabel(l, apps::colours::kSecondaryText);
    }
    loggingInProgressIndicator_ = indicator(this, "loggingInProgressIndicator");
    registeringDeviceProgressIndicator_ = indicator(this, "registeringDeviceProgressIndicator");
    settingUpProgressIndicator_ = indicator(this, "settingUpProgressIndicator");
    mainProgressIndicator_ = named(new QProgressBar(this), "mainProgressIndicator");
    mainProgressIndicator_->setTextVisible(false);
    mainProgressIndicator_->setRange(0, 100);

    QObject::connect(email_, &QLineEdit::textChanged, this,
                     [this](const QString& t) { presenter_->emailEdited(t.toStdString()); });
    QObject::connect(password_, &QLineEdit::textChanged, this,
                     [this](const QString& t) { presenter_->passwordEdited(t.toStdString()); });
    // The user starts editing either field: both lines are cleared.
    for (QLineEdit* field : {email_, password_}) {
        QObject::connect(field, &QLineEdit::textEdited, this, [this] {
            const auto& s = presenter_->state();
            if (s.errorStatusMessage || s.titleStatusMessage) presenter_->textShouldBeginEditing();
        });
    }
    QObject::connect(email_, &QLineEdit::returnPressed, this, [this] { presenter_->enterPressedOnEmailField(); });
    QObject::connect(password_, &QLineEdit::returnPressed, this, [this] { presenter_->enterPressedOnPasswordField(); });
    QObject::connect(loginButton_, &QPushButton::pressed, this, [this] { presenter_->loginPressed(); });
    QObject::connect(loginButton_, &QPushButton::released, this, [this] { presenter_->loginReleased(); });

    presenter_->changed = [this] { render(); };
    render();
}

LoginViewController::~LoginViewController() {
    if (presenter_) presenter_->changed = nullptr;
}

void LoginViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (presenter_->state().focus == LoginViewState::Focus::email) email_->setFocus();
}

void LoginViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutContent();
}

void LoginViewController::layoutContent() {
    const auto& s = presenter_->state();
    const int x = (width() - kFormWidth) / 2;
    // The form's origin is 0 or 18 up from the status area's top.
    const int baseY = 90;
    loginContentView_->setGeometry(fromBottomLeft(this, x, baseY + s.loginContentY, kFormWidth, kFormHeight));
    protectedLogo_->setGeometry(x, loginContentView_->y() - 52, 40, 40);
    protectedLabel_->setGeometry(x + 50, loginContentView_->y() - 46, kFormWidth - 50, 28);
    // The status area below the form.
    const int top = height() - baseY + 4;
    loggingInProgressIndicator_->move(x, top + 2);
    loggingInLabel_->setGeometry(x + 24, top, 140, 20);
    registeringDeviceProgressIndicator_->move(x + 170, top + 2);
    registeringDeviceLabel_->setGeometry(x + 194, top, 130, 20);
    settingUpProgressIndicator_->move(x, top + 26);
    settingUpLabel_->setGeometry(x + 24, top + 24, 140, 20);
    pleaseWaitLabel_->setGeometry(x, top + 48, kFormWidth, 20);
    mainProgressIndicator_->setGeometry(x, top + 70, kFormWidth, 6);
}

void LoginViewController::render() {
    const auto& s = presenter_->state();
    auto line = [](QLabel* label, const std::optional<std::string>& text) {
        label->setText(QString::fromStdString(text.value_or("")));
        label->setVisible(text.has_value());
    };
    line(titleStatusMessage_, s.titleStatusMessage);
    line(errorStatusMessage_, s.errorStatusMessage);
    if (email_->text().toStdString() != s.email) email_->setText(QString::fromStdString(s.email));
    if (password_->text().toStdString() != s.password) password_->setText(QString::fromStdString(s.password));
    loginLabel_->setVisible(!s.protectedBadge);
    protectedLogo_->setVisible(s.protectedBadge);
    protectedLabel_->setVisible(s.protectedBadge);
    loginButton_->setStyleSheet(buttonStyle(s.loginButtonPressed));
    applyItem(loggingInLabel_, s.loggingIn);
    applyItem(settingUpLabel_, s.settingUp);
    applyItem(registeringDeviceLabel_, s.registeringDevice);
    applyIndicator(loggingInProgressIndicator_, s.loggingInProgress);
    applyIndicator(settingUpProgressIndicator_, s.settingUpProgress);
    applyIndicator(registeringDeviceProgressIndicator_, s.registeringDeviceProgress);
    pleaseWaitLabel_->setVisible(s.pleaseWaitVisible);
    mainProgressIndicator_->setVisible(s.mainProgressVisible);
    mainProgressIndicator_->setValue(static_cast<int>(s.mainProgress));
    if (s.focus == LoginViewState::Focus::password && email_->hasFocus()) password_->setFocus();
    layoutContent();
}

}  // namespace kavlo::sorvel
