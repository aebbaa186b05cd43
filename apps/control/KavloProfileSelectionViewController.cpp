#include "apps/control/KavloProfileSelectionViewController.h"

#include <QtWidgets/QHBoxLayout>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/TileStrips.h"
#include "apps/control/ControlShell.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/core/ScreenIds.h"

namespace kavlo::control {

using namespace wizard;

KavloProfileSelectionViewController::KavloProfileSelectionViewController(ControlShell& shell, ui::SystemUser systemUser)
    : ControlScreen(screen::kKavloProfileSelection, shell) {
    presenter_ = std::make_unique<KavloProfileSelectionPresenter>(&shell.state(), &shell, std::move(systemUser));
    presenter_->viewDidLoad();
    const auto& s = presenter_->state();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 30, 40, 30);
    column->setSpacing(10);
    auto* heading = label(this, "headingLabel", QString::fromStdString(s.headingLabel),
                          apps::kavloSemiBoldFontForSize20(), apps::colours::kText);
    auto* who = label(this, "whoWillBeUsingAccountLabel", QString::fromStdString(s.whoWillBeUsingAccountLabel),
                      apps::kavloSemiBoldFontForSize16(), apps::colours::kText);
    heading->setAlignment(Qt::AlignCenter);
    who->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    column->addWidget(who);
    column->addStretch(1);
    strip_ = new apps::ProfileTileStrip(true, this);
    column->addWidget(strip_);
    column->addStretch(1);
    auto* dontSee = label(this, "dontSeeYourChildLabel", QStringLiteral("Don't see your child?"),
                          apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText, false);
    auto* addChild =
        secondaryButton(this, "addChildButton", QStringLiteral("Add child"), apps::kavloBoldFontForSize14(), 15);
    auto* continueButton =
        primaryButton(this, "continueButton", QStringLiteral("Continue"), apps::kavloBoldFontForSize14());
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(dontSee);
    row->addWidget(addChild);
    row->addSpacing(24);
    row->addWidget(continueButton);
    row->addStretch(1);
    column->addLayout(row);

    popUp_ = std::make_unique<PopUp>(this, "overlayView", "confirmationPopUpView", 440);
    popUpText_ = label(popUp_->panel, "confirmationPopUpViewTextLabel", QString(), apps::kavloRegularFontForSize14(),
                       apps::colours::kText);
    popUp_->column->addWidget(popUpText_);
    auto* popRow = new QHBoxLayout();
    auto* close = named(new QPushButton(QStringLiteral("\u2715"), popUp_->panel), "confirmationPopUpViewCloseButton");
    apps::styleFlatButton(close, apps::colours::kSecondaryText);
    auto* change = secondaryButton(popUp_->panel, "confirmationPopUpViewChangeButton", QStringLiteral("Change"),
                                   apps::kavloBoldFontForSize14());
    auto* confirm = primaryButton(popUp_->panel, "confirmationPopUpViewContinueButton", QStringLiteral("Continue"),
                                  apps::kavloBoldFontForSize14());
    popRow->addWidget(close);
    popRow->addStretch(1);
    popRow->addWidget(change);
    popRow->addWidget(confirm);
    popUp_->column->addLayout(popRow);

    auto act = [this](auto f) {
        return [this, f] {
            f(*presenter_);
            render();
        };
    };
    QObject::connect(continueButton, &QPushButton::clicked, this, act([](auto& p) { p.continuePressed(); }));
    QObject::connect(close, &QPushButton::clicked, this, act([](auto& p) { p.popUpClosed(); }));
    QObject::connect(change, &QPushButton::clicked, this, act([](auto& p) { p.popUpClosed(); }));
    QObject::connect(confirm, &QPushButton::clicked, this, [this] { presenter_->confirmPressed(); });
    QObject::connect(addChild, &QPushButton::clicked, this, [this] { presenter_->addChildPressed(); });
    strip_->onTileClicked = [this](int i) {
        presenter_->profileClicked(i);
        render();
    };
    strip_->setProfiles(s.kavloProfiles, static_cast<int>(s.currentProfileSelected));
    render();
}

void KavloProfileSelectionViewController::render() {
    const auto& s = presenter_->state();
    strip_->setHighlighted(static_cast<int>(s.currentProfileSelected));
    popUpText_->setText(QString::fromStdString(s.popUpText));
    popUp_->show(this, s.popUpShown);
}

void KavloProfileSelectionViewController::appeared() {
    shell_.window().unhideBackButton();
    shell_.window().hideHomeToolBarButtons();
}

void KavloProfileSelectionViewController::handle(NavEvent event) {
    if (event == NavEvent::goBack) presenter_->goBack();
}

void KavloProfileSelectionViewController::resizeEvent(QResizeEvent* event) {
    ControlScreen::resizeEvent(event);
    popUp_->place(this);
}

}  // namespace kavlo::control
