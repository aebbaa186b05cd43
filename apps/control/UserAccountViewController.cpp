#include "apps/control/UserAccountViewController.h"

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

UserAccountViewController::UserAccountViewController(ControlShell& shell) : ControlScreen(screen::kHome, shell) {
    presenter_ = HomePresenter::create(shell.screenDependencies(), [this] { render(); });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 36, 40, 40);
    column->setSpacing(10);
    auto* heading = parts::label(this, "myAccountHeadingLabel", QString::fromUtf8(text::kHomeHeading),
                                 apps::kavloSemiBoldFontForSize20());
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    // The advice with "Standard account" in the medium face.
    const QString advice = QString::fromUtf8(text::kStandardAdvice)
                               .toHtmlEscaped()
                               .replace(QString::fromUtf8(text::kStandardAdviceEmphasis),
                                        QStringLiteral("<span style=\"font-weight:500\">%1</span>")
                                            .arg(QString::fromUtf8(text::kStandardAdviceEmphasis)));
    auto* subtext =
        parts::label(this, "subtextLabel", advice, apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText);
    subtext->setTextFormat(Qt::RichText);
    subtext->setAlignment(Qt::AlignCenter);
    column->addWidget(subtext);
    auto* learnMore =
        parts::named(new QPushButton(QString::fromUtf8(text::kLearnMore), this), "learnMoreButtonProperty");
    learnMore->setFont(apps::kavloSemiBoldFontForSize14());
    apps::styleFlatButton(learnMore, apps::colours::kAccent);
    column->addWidget(learnMore, 0, Qt::AlignHCenter);
    connect(learnMore, &QPushButton::clicked, this,
            [this] { shell_.openURL(shell_.settings().adminAccountHelpURL()); });
    column->addSpacing(24);

    strip_ = new apps::AccountTileStrip(apps::AccountStripOptions::home(), this);
    strip_->onTileClicked = [this](int index) { presenter_->handleProfileClick(index); };
    column->addWidget(strip_, 1);
    column->addStretch(1);

    popUp_ = parts::makePopUp(this, {"confirmationPopUpView", "confirmationPopUpViewTextLabel",
                                     "confirmationPopUpViewContinueButton", text::kOk});
    popUp_.text->setText(QString::fromUtf8(text::kHomeParentModePopUp));
    connect(popUp_.primary, &QPushButton::clicked, this, [this] { presenter_->popUpContinueButtonPressed(); });

    presenter_->viewDidLoad();
    strip_->setAccounts(presenter_->state().systemUsers, -1);
}

void UserAccountViewController::render() { popUp_.setShown(presenter_->state().popUpShown); }

void UserAccountViewController::appeared() {
    PrimaryWindowController& window = shell_.window();
    window.hideBackButton();
    window.unhideHomeToolBarButtons();
    window.updateUserImage();
}

void UserAccountViewController::resizeEvent(QResizeEvent* event) {
    ControlScreen::resizeEvent(event);
    popUp_.place(this);
}

}  // namespace kavlo::control
