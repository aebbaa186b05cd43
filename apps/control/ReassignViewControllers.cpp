#include "apps/control/ReassignViewControllers.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/TileStrips.h"
#include "apps/control/ControlShell.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/core/ScreenIds.h"

namespace kavlo::control {

// --- Step 1 ------------------------------------------------------------------------------------

ReassignChildMacUserSelectionViewController::ReassignChildMacUserSelectionViewController(ControlShell& shell)
    : ControlScreen(screen::kReassignChildMacUserSelection, shell) {
    presenter_ = ReassignAccountPresenter::create(shell.screenDependencies(), [this] { render(); });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 36, 40, 40);
    column->setSpacing(10);
    auto* heading = parts::label(this, "headingLabel", QString::fromUtf8(text::kReassignHeading),
                                 apps::kavloSemiBoldFontForSize20());
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    auto* subheading = parts::label(this, "subheadingLabel", QString::fromUtf8(text::kReassignSubheading),
                                    apps::kavloSemiBoldFontForSize16(), apps::colours::kSecondaryText, true);
    subheading->setAlignment(Qt::AlignCenter);
    column->addWidget(subheading);
    column->addSpacing(24);
    strip_ = new apps::AccountTileStrip(apps::AccountStripOptions::reassignAccount(), this);
    strip_->onTileClicked = [this](int index) {
        presenter_->handleProfileClick(index);
        strip_->setSelected(static_cast<int>(presenter_->state().currentProfileSelected));
    };
    column->addWidget(strip_, 1);
    column->addSpacing(16);
    nextButton_ = parts::primaryButton(this, "nextButtonProperty", QString::fromUtf8(text::kNext),
                                       apps::kavloSemiBoldFontForSize14());
    nextButton_->setFixedWidth(200);
    connect(nextButton_, &QPushButton::clicked, this, [this] { presenter_->nextButtonPressed(); });
    column->addWidget(nextButton_, 0, Qt::AlignHCenter);
    column->addStretch(1);

    popUp_ = parts::makePopUp(this, {"confirmationPopUpView", "confirmationPopUpViewTextLabel",
                                     "confirmationPopUpViewContinueButton", text::kOk});
    popUp_.text->setText(QString::fromUtf8(text::kHomeParentModePopUp));
    connect(popUp_.primary, &QPushButton::clicked, this, [this] { presenter_->popUpContinueButtonPressed(); });

    presenter_->viewDidLoad();
    strip_->setAccounts(presenter_->state().systemUsers, static_cast<int>(presenter_->state().currentProfileSelected));
}

void ReassignChildMacUserSelectionViewController::render() {
    const auto& s = presenter_->state();
    nextButton_->setEnabled(s.nextEnabled);
    popUp_.setShown(s.popUpShown);
}

void ReassignChildMacUserSelectionViewController::appeared() {
    shell_.window().unhideBackButton();
    shell_.window().unhideHomeToolBarButtons();
}

void ReassignChildMacUserSelectionViewController::resizeEvent(QResizeEvent* event) {
    ControlScreen::resizeEvent(event);
    popUp_.place(this);
}

// --- Step 2 ------------------------------------------------------------------------------------

ReassignChildUserSelectionViewController::ReassignChildUserSelectionViewController(ControlShell& shell,
                                                                                   ui::SystemUser systemUser)
    : ControlScreen(screen::kReassignChildUserSelection, shell) {
    presenter_ = ReassignProfilePresenter::create(shell.screenDependencies(), shell.control(), std::move(systemUser),
                                                  [this] { render(); });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 36, 40, 40);
    column->setSpacing(10);
    auto* heading = parts::label(this, "headingLabel", QString::fromUtf8(text::kReassignProfileHeading),
                                 apps::kavloSemiBoldFontForSize20());
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    whoWillBeUsingAccountLabel_ =
        parts::label(this, "whoWillBeUsingAccountLabel", {}, apps::kavloSemiBoldFontForSize16(), apps::colours::kText);
    whoWillBeUsingAccountLabel_->setAlignment(Qt::AlignCenter);
    column->addWidget(whoWillBeUsingAccountLabel_);
    column->addSpacing(24);
    strip_ = new apps::ProfileTileStrip(false, this);
    strip_->onTileClicked = [this](int index) {
        presenter_->handleProfileClick(index);
        strip_->setHighlighted(static_cast<int>(presenter_->state().currentProfileSelected));
    };
    column->addWidget(strip_, 1);
    auto* dontSee = parts::label(this, "dontSeeYourChildLabel", QString::fromUtf8(text::kDontSeeYourChild),
                                 apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText);
    dontSee->setAlignment(Qt::AlignCenter);
    column->addWidget(dontSee);
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    row->addStretch(1);
    auto* addChild = parts::secondaryButton(this, "addChildButton", QString::fromUtf8(text::kAddChild),
                                            apps::kavloBoldFontForSize14(), 15);
    connect(addChild, &QPushButton::clicked, this, [this] { presenter_->addChildButtonPressed(); });
    continueButton_ = parts::primaryButton(this, "continueButton", QString::fromUtf8(text::kContinue),
                                           apps::kavloBoldFontForSize14());
    connect(continueButton_, &QPushButton::clicked, this, [this] { presenter_->continueButtonPressed(); });
    row->addWidget(addChild);
    row->addWidget(continueButton_);
    row->addStretch(1);
    column->addSpacing(8);
    column->addLayout(row);
    column->addStretch(1);

    popUp_ = parts::makePopUp(
        this, {"confirmationPopUpView", "confirmationPopUpViewTextLabel", "confirmationPopUpViewContinueButton",
               text::kContinue, "confirmationPopUpViewChangeButton", text::kChange});
    connect(popUp_.primary, &QPushButton::clicked, this,
            [this] { presenter_->confirmationPopUpViewContinueButtonPressed(); });
    connect(popUp_.secondary, &QPushButton::clicked, this,
            [this] { presenter_->confirmationPopUpViewChangeButtonPressed(); });

    presenter_->viewDidLoad();
    strip_->setProfiles(presenter_->state().kavloProfiles,
                        static_cast<int>(presenter_->state().currentProfileSelected));
}

void ReassignChildUserSelectionViewController::render() {
    const auto& s = presenter_->state();
    whoWillBeUsingAccountLabel_->setText(QString::fromStdString(s.whoWillBeUsing));
    popUp_.text->setText(QString::fromStdString(s.confirmationText));
    parts::showError(popUp_.message, s.message);
    popUp_.primary->setEnabled(!s.sending);
    popUp_.secondary->setEnabled(!s.sending);
    popUp_.setShown(s.popUpShown);
    popUp_.place(this);
    if (s.backShown) shell_.window().unhideBackButton();
    else shell_.window().hideBackButton();
}

void ReassignChildUserSelectionViewController::appeared() {
    shell_.window().unhideBackButton();
    shell_.window().unhideHomeToolBarButtons();
}

void ReassignChildUserSelectionViewController::resizeEvent(QResizeEvent* event) {
    ControlScreen::resizeEvent(event);
    popUp_.place(this);
}

}  // namespace kavlo::control
