#include "apps/control/DisableKavloFilterViewController.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Style.h"
#include "apps/common/qt/TileStrips.h"
#include "apps/control/ControlShell.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/core/ScreenIds.h"

namespace kavlo::control {

namespace {

void styleDisableButton(QPushButton* button, bool active) {
    if (active) {
        apps::styleFilledButton(button, apps::colours::kAccent, apps::colours::kButtonTitle, 20);
        return;
    }
    // The inactive look: grey title at 0.4 on a faint grey, no border.
    button->setStyleSheet(
        QStringLiteral("QPushButton{background:rgba(69,74,85,0.2);border:none;border-radius:20px;"
                       "color:rgba(129,133,138,0.4);padding:0 16px;}"));
}

}  // namespace

DisableKavloFilterViewController::DisableKavloFilterViewController(ControlShell& shell)
    : ControlScreen(screen::kDisableKavloFilter, shell) {
    presenter_ = DisableFilterPresenter::create(shell.screenDependencies(), shell.control(), [this] { render(); });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 36, 40, 40);
    column->setSpacing(10);
    auto* heading = parts::label(this, "headingLabel", QString::fromUtf8(text::kDisableHeading),
                                 apps::kavloSemiBoldFontForSize20());
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    auto* subheading = parts::label(this, "subheadingLabel", QString::fromUtf8(text::kDisableSubheading),
                                    apps::kavloSemiBoldFontForSize16(), apps::colours::kSecondaryText, true);
    subheading->setAlignment(Qt::AlignCenter);
    column->addWidget(subheading);
    column->addSpacing(24);
    strip_ = new apps::AccountTileStrip(apps::AccountStripOptions::disable(), this);
    strip_->onTileClicked = [this](int index) { presenter_->handleProfileClick(index); };
    column->addWidget(strip_, 1);
    column->addSpacing(16);
    disableButton_ = parts::primaryButton(this, "disableKavloFilterButtonProperty",
                                          QString::fromUtf8(text::kDisableButton), apps::kavloSemiBoldFontForSize14());
    disableButton_->setFixedWidth(200);
    connect(disableButton_, &QPushButton::clicked, this, [this] { presenter_->disableKavloFilterButtonPressed(); });
    column->addWidget(disableButton_, 0, Qt::AlignHCenter);
    column->addStretch(1);

    popUp_ = parts::makePopUp(
        this, {"confirmationPopUpView", "confirmationPopUpViewTextLabel", "confirmationPopUpViewContinueButton",
               text::kContinue, "confirmationPopUpViewCancelButton", text::kCancel});
    popUp_.text->setTextFormat(Qt::RichText);
    connect(popUp_.primary, &QPushButton::clicked, this,
            [this] { presenter_->confirmationPopUpViewContinueButtonPressed(); });
    connect(popUp_.secondary, &QPushButton::clicked, this,
            [this] { presenter_->confirmationPopUpViewCancelButtonPressed(); });

    presenter_->viewDidLoad();
    strip_->setAccounts(presenter_->state().systemUsers, -1);
    render();
}

void DisableKavloFilterViewController::render() {
    const auto& s = presenter_->state();
    for (std::size_t i = 0; i < s.systemUsers.size(); ++i) {
        if (s.hasTick(i)) strip_->setTicked(static_cast<int>(i), s.isSelected(static_cast<std::int64_t>(i)));
    }
    disableButton_->setEnabled(s.disableEnabled);
    styleDisableButton(disableButton_, s.disableEnabled);
    // "Kavlo monitoring" in the semi-bold face.
    const QString emphasis = QString::fromUtf8(text::kDisableEmphasis);
    QString body = QString::fromStdString(s.confirmationText).toHtmlEscaped();
    body.replace(emphasis, QStringLiteral("<span style=\"font-weight:600\">%1</span>").arg(emphasis));
    popUp_.text->setText(body);
    parts::showError(popUp_.message, s.message);
    popUp_.primary->setEnabled(!s.sending);
    popUp_.secondary->setEnabled(!s.sending);
    popUp_.setShown(s.popUpShown);
    popUp_.place(this);
    if (s.popUpShown != popUpWasShown_) {
        popUpWasShown_ = s.popUpShown;
        PrimaryWindowController& window = shell_.window();
        if (s.popUpShown) {
            window.hideHomeToolBarButtons();
            window.hideBackButton();
        } else {
            window.unhideHomeToolBarButtons();
            window.unhideBackButton();
        }
    }
}

void DisableKavloFilterViewController::appeared() {
    shell_.window().unhideBackButton();
    shell_.window().unhideHomeToolBarButtons();
}

void DisableKavloFilterViewController::resizeEvent(QResizeEvent* event) {
    ControlScreen::resizeEvent(event);
    popUp_.place(this);
}

}  // namespace kavlo::control
