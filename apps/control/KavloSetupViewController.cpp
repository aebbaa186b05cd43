#include "apps/control/KavloSetupViewController.h"

#include <QtWidgets/QProgressBar>

#include "apps/common/qt/Fonts.h"
#include "apps/control/ControlShell.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/WizardWidgets.h"
#include "apps/control/core/ScreenIds.h"

namespace kavlo::control {

using namespace wizard;

namespace {

QVBoxLayout* centredColumn(QWidget* screen) {
    auto* column = new QVBoxLayout(screen);
    column->setContentsMargins(160, 40, 160, 40);
    column->setSpacing(14);
    column->addStretch(1);
    return column;
}

}  // namespace

KavloSetupViewController::KavloSetupViewController(ControlShell& shell) : ControlScreen(screen::kKavloSetup, shell) {
    auto* column = centredColumn(this);
    headingLabel_ = label(this, "headingLabel", QStringLiteral("Setting up Kavlo on this computer"),
                          apps::kavloSemiBoldFontForSize20(), apps::colours::kText);
    subheadingLabel_ = label(this, "subheadingLabel",
                             QStringLiteral("We are registering this computer with your account and protecting the "
                                            "accounts you chose."),
                             apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText);
    doNotTurnOffLabel_ = label(this, "doNotTurnOffLabel", QStringLiteral("Please do not turn off your computer."),
                               apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText);
    errorLabel_ = label(this, "errorLabel", QString(), apps::kavloRegularFontForSize14(), apps::colours::kError);
    retryButton_ = primaryButton(this, "retryButtonProperty", QStringLiteral("Retry"), apps::kavloBoldFontForSize14());
    auto* busy = named(new QProgressBar(this), "progressIndicator");
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedHeight(4);
    busy->setStyleSheet(
        QStringLiteral("QProgressBar{background:%1;border:none;border-radius:2px;}"
                       "QProgressBar::chunk{background:%2;border-radius:2px;}")
            .arg(apps::cssColour(apps::colours::kFieldBorder), apps::cssColour(apps::colours::kAccent)));
    for (QLabel* l : {headingLabel_, subheadingLabel_, doNotTurnOffLabel_, errorLabel_}) {
        l->setAlignment(Qt::AlignCenter);
        column->addWidget(l);
    }
    column->insertWidget(3, busy);
    column->addWidget(retryButton_, 0, Qt::AlignHCenter);
    column->addStretch(2);
    QObject::connect(retryButton_, &QPushButton::clicked, this, [this] { presenter_->retryPressed(); });

    KavloSetupDependencies deps;
    deps.control = shell.control();
    deps.app = &shell.state();
    deps.navigator = &shell;
    deps.notifications = shell.notifications();
    deps.localAccountUids = [&shell] { return shell.localAccountUids(); };
    deps.ownUid = shell.ownUid();
    presenter_ = KavloSetupPresenter::create(std::move(deps), [this, busy] {
        render();
        busy->setVisible(presenter_->state().inProgressShown);
    });
    presenter_->viewDidLoad();
}

void KavloSetupViewController::render() {
    const auto& s = presenter_->state();
    headingLabel_->setVisible(s.inProgressShown);
    subheadingLabel_->setVisible(s.inProgressShown);
    doNotTurnOffLabel_->setVisible(s.inProgressShown);
    errorLabel_->setText(QString::fromStdString(s.errorText));
    errorLabel_->setVisible(!s.errorText.empty());
    retryButton_->setText(QString::fromStdString(s.retryTitle));
    retryButton_->setVisible(s.retryShown);
}

void KavloSetupViewController::appeared() {
    shell_.window().hideBackButton();
    shell_.window().hideHomeToolBarButtons();
}

ScreentimeInfoViewController::ScreentimeInfoViewController(ControlShell& shell)
    : ControlScreen(screen::kScreentimeInfo, shell) {
    auto* column = centredColumn(this);
    column->addWidget(label(this, "headlingLabel", QStringLiteral("Screen time"), apps::kavloSemiBoldFontForSize20(),
                            apps::colours::kText));
    column->addWidget(label(this, "subheading1Label",
                            QStringLiteral("Kavlo keeps to the screen-time schedule you set for each child in your "
                                           "parent dashboard."),
                            apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText));
    column->addWidget(label(this, "subheading2Label",
                            QStringLiteral("When the time is up, the computer locks the child's session."),
                            apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText));
    auto* button = primaryButton(this, "continueButton", QStringLiteral("Continue"), apps::kavloBoldFontForSize14());
    column->addWidget(button, 0, Qt::AlignHCenter);
    column->addStretch(2);
    QObject::connect(button, &QPushButton::clicked, this, [this] { shell_.show(ScreenRequest(screen::kKavloSetup)); });
}

void ScreentimeInfoViewController::appeared() { shell_.window().hideBackButton(); }

KavloSetupSuccessViewController::KavloSetupSuccessViewController(ControlShell& shell)
    : ControlScreen(screen::kKavloSetupSuccess, shell) {
    auto* column = centredColumn(this);
    auto* heading = label(this, "headingLabel", QStringLiteral("Kavlo is set up"), apps::kavloSemiBoldFontForSize20(),
                          apps::colours::kText);
    auto* sub = label(this, "subheadingLabel",
                      QStringLiteral("The accounts you chose are now protected. You can change who uses which account "
                                     "at any time from the home screen."),
                      apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText);
    heading->setAlignment(Qt::AlignCenter);
    sub->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    column->addWidget(sub);
    auto* button =
        primaryButton(this, "backToHomeButton", QStringLiteral("Back to Home"), apps::kavloBoldFontForSize14());
    column->addWidget(button, 0, Qt::AlignHCenter);
    column->addStretch(2);
    QObject::connect(button, &QPushButton::clicked, this, [this] { shell_.show(ScreenRequest(screen::kHome)); });
}

void KavloSetupSuccessViewController::appeared() {
    shell_.window().hideBackButton();
    shell_.window().hideHomeToolBarButtons();
}

}  // namespace kavlo::control
