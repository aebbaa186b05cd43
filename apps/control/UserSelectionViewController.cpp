#include "apps/control/UserSelectionViewController.h"

#include <QtCore/QTimer>
#include <QtWidgets/QHBoxLayout>

#include "apps/common/core/LocalUsers.h"
#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/TileStrips.h"
#include "apps/control/ControlShell.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/core/ScreenIds.h"

namespace kavlo::control {

using namespace wizard;

UserSelectionViewController::UserSelectionViewController(ControlShell& shell,
                                                         std::optional<ui::SystemUser> lastMappedSystemUser)
    : ControlScreen(screen::kUserSelection, shell) {
    presenter_ = std::make_unique<UserSelectionPresenter>(
        &shell.state(), &shell, [&shell] { return shell.listSystemUsers(); }, std::move(lastMappedSystemUser));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 30, 40, 26);
    column->setSpacing(8);
    childDeviceSetupLabel_ = label(this, "childDeviceSetupLabel", QString::fromLatin1(wizardtext::kChildDeviceSetup),
                                   apps::kavloSemiBoldFontForSize20(), apps::colours::kText);
    selectMacUserLabel_ =
        label(this, "selectMacUserLabel", QString(), apps::kavloSemiBoldFontForSize16(), apps::colours::kText);
    recommendationLabel_ =
        label(this, "recommendationLabel", QString(), apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText);
    learnMoreButton_ = named(new QPushButton(QStringLiteral("Learn more"), this), "learnMoreButtonProperty");
    learnMoreButton_->setFont(apps::kavloSemiBoldFontForSize14());
    apps::styleFlatButton(learnMoreButton_, apps::colours::kAccent);
    for (QWidget* w : {static_cast<QWidget*>(childDeviceSetupLabel_), static_cast<QWidget*>(selectMacUserLabel_),
                       static_cast<QWidget*>(recommendationLabel_)})
        column->addWidget(w);
    for (QLabel* l : {childDeviceSetupLabel_, selectMacUserLabel_, recommendationLabel_})
        l->setAlignment(Qt::AlignCenter);
    column->addWidget(learnMoreButton_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    strip_ = new apps::AccountTileStrip(apps::AccountStripOptions::wizard(), this);
    column->addWidget(strip_);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    buttons->addStretch(1);
    skipButton_ = secondaryButton(this, "skipButtonProperty", QStringLiteral("Skip"), apps::kavloBoldFontForSize14());
    secondaryCompleteSetupButton_ = secondaryButton(this, "secondaryCompleteSetupButtonProperty",
                                                    QStringLiteral("Complete Setup"), apps::kavloBoldFontForSize14());
    nextButton_ = primaryButton(this, "nextButtonProperty", QStringLiteral("Next"), apps::kavloSemiBoldFontForSize14());
    completeSetupButton_ = primaryButton(this, "completeSetupButtonProperty", QStringLiteral("Complete Setup"),
                                         apps::kavloSemiBoldFontForSize14());
    for (QPushButton* b : {skipButton_, secondaryCompleteSetupButton_, nextButton_, completeSetupButton_})
        buttons->addWidget(b);
    buttons->addStretch(1);
    column->addLayout(buttons);

    learnMore_ = std::make_unique<PopUp>(this, "overlayView", "learnMoreView", 460);
    learnMore_->column->addWidget(label(learnMore_->panel, "learnMoreViewQuestion1Heading",
                                        QStringLiteral("Why a Standard account for my child?"),
                                        apps::kavloSemiBoldFontForSize16(), apps::colours::kText));
    learnMore_->column->addWidget(
        label(learnMore_->panel, "learnMoreViewQuestion1Description",
              QStringLiteral("An administrator can change the computer's settings and could turn protection off. "
                             "A Standard account keeps your child safe."),
              apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText));
    learnMore_->column->addWidget(label(learnMore_->panel, "learnMoreViewQuestion2Heading",
                                        QStringLiteral("Can I protect more than one account?"),
                                        apps::kavloSemiBoldFontForSize16(), apps::colours::kText));
    learnMore_->column->addWidget(label(learnMore_->panel, "learnMoreViewQuestion2Description",
                                        QStringLiteral("Yes. Choose a child for each account your children use; "
                                                       "skip the ones they never use."),
                                        apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText));
    auto* learnHelp =
        named(new QPushButton(QStringLiteral("Learn more"), learnMore_->panel), "learnMoreViewNeedMoreHelpButton");
    learnHelp->setFont(apps::kavloSemiBoldFontForSize14());
    apps::styleFlatButton(learnHelp, apps::colours::kAccent);
    auto* learnClose = secondaryButton(learnMore_->panel, "learnMoreViewCrossButton", QStringLiteral("Close"),
                                       apps::kavloBoldFontForSize14());
    learnMore_->column->addWidget(learnHelp, 0, Qt::AlignLeft);
    learnMore_->column->addWidget(learnClose, 0, Qt::AlignRight);

    adminWarning_ = std::make_unique<PopUp>(this, "adminOverlayView", "adminAccountWarningView", 580);
    adminWarning_->column->addWidget(label(adminWarning_->panel, "adminAccountWarningViewHeading",
                                           QStringLiteral("This is an administrator account"),
                                           apps::kavloSemiBoldFontForSize16(), apps::colours::kText));
    adminWarning_->column->addWidget(
        label(adminWarning_->panel, "adminAccountWarningViewDescriptionLabel",
              QStringLiteral("A child who uses an administrator account can change the computer's settings and turn "
                             "Kavlo off. We recommend a separate Standard account for your child."),
              apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText));
    auto* adminHelp = named(new QPushButton(QStringLiteral("Need more help?"), adminWarning_->panel),
                            "adminAccountWarningViewNeedMoreHelpButton");
    adminHelp->setFont(apps::kavloSemiBoldFontForSize14());
    apps::styleFlatButton(adminHelp, apps::colours::kAccent);
    auto* adminRow = new QHBoxLayout();
    auto* adminClose = secondaryButton(adminWarning_->panel, "adminAccountWarningViewCloseButton",
                                       QStringLiteral("Choose another"), apps::kavloBoldFontForSize14());
    auto* adminContinue = primaryButton(adminWarning_->panel, "adminAccountWarningViewContinueButton",
                                        QStringLiteral("Continue anyway"), apps::kavloBoldFontForSize14());
    adminRow->addWidget(adminHelp);
    adminRow->addStretch(1);
    adminRow->addWidget(adminClose);
    adminRow->addWidget(adminContinue);
    adminWarning_->column->addLayout(adminRow);

    auto act = [this](auto f) {
        return [this, f] {
            f(*presenter_);
            render();
        };
    };
    QObject::connect(learnMoreButton_, &QPushButton::clicked, this, act([](auto& p) { p.learnMorePressed(); }));
    QObject::connect(learnClose, &QPushButton::clicked, this, act([](auto& p) { p.learnMoreClosePressed(); }));
    QObject::connect(skipButton_, &QPushButton::clicked, this, act([](auto& p) { p.skipPressed(); }));
    QObject::connect(adminClose, &QPushButton::clicked, this,
                     act([](auto& p) { p.adminAccountWarningClosePressed(); }));
    const std::string help = shell.settings().adminAccountHelpURL();
    QObject::connect(learnHelp, &QPushButton::clicked, this, [this, help] { shell_.openURL(help); });
    QObject::connect(adminHelp, &QPushButton::clicked, this, [this, help] { shell_.openURL(help); });
    // These may replace the screen: nothing of it is touched afterwards.
    QObject::connect(nextButton_, &QPushButton::clicked, this, [this] {
        presenter_->nextPressed();
        if (presenter_->state().adminAccountWarningShown) render();
    });
    QObject::connect(adminContinue, &QPushButton::clicked, this,
                     [this] { presenter_->adminAccountWarningContinuePressed(); });
    QObject::connect(completeSetupButton_, &QPushButton::clicked, this, [this] { presenter_->completeSetupPressed(); });
    QObject::connect(secondaryCompleteSetupButton_, &QPushButton::clicked, this,
                     [this] { presenter_->completeSetupPressed(); });
    strip_->onTileClicked = [this](int i) {
        presenter_->tileClicked(i);
        render();
    };

    presenter_->viewDidLoad();
    render();
}

void UserSelectionViewController::render() {
    const UserSelectionViewState& s = presenter_->state();
    if (builtStrip_ != s.stripBuild) {
        builtStrip_ = s.stripBuild;
        strip_->setAccounts(s.systemUsers, static_cast<int>(s.currentProfileSelected));
        if (int by = presenter_->scrollOnAppear(); by > 0 && isVisible()) strip_->scrollTiles(by, apps::kTowardsLast);
    } else {
        strip_->setSelected(static_cast<int>(s.currentProfileSelected));
    }
    childDeviceSetupLabel_->setVisible(s.childDeviceSetupLabelShown);
    selectMacUserLabel_->setText(QString::fromStdString(s.selectMacUserLabel));
    recommendationLabel_->setText(QString::fromStdString(s.recommendationLabel));
    learnMoreButton_->setVisible(s.learnMoreShown);
    learnMoreButton_->setEnabled(s.learnMoreShown);
    nextButton_->setVisible(s.nextShown);
    if (s.nextEnabled) primaryLook(nextButton_);
    else disabledLook(nextButton_);
    skipButton_->setVisible(s.skipShown);
    skipButton_->setEnabled(s.skipShown);
    completeSetupButton_->setVisible(s.completeSetupShown);
    completeSetupButton_->setEnabled(s.completeSetupShown);
    secondaryCompleteSetupButton_->setVisible(s.secondaryCompleteSetupShown);
    secondaryCompleteSetupButton_->setEnabled(s.secondaryCompleteSetupShown);
    learnMore_->show(this, s.learnMoreViewShown);
    adminWarning_->show(this, s.adminAccountWarningShown);
}

void UserSelectionViewController::appeared() {
    shell_.window().hideBackButton();
    shell_.window().hideHomeToolBarButtons();
    // Once laid out, so the strip knows its width.
    QTimer::singleShot(0, this, [this] {
        if (int by = presenter_->scrollOnAppear(); by > 0) strip_->scrollTiles(by, apps::kTowardsLast);
    });
}

void UserSelectionViewController::resizeEvent(QResizeEvent* event) {
    ControlScreen::resizeEvent(event);
    learnMore_->place(this);
    adminWarning_->place(this);
}

}  // namespace kavlo::control
