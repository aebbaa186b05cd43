#include "apps/control/MigrationTransitionViewController.h"

#include <QtCore/QCoreApplication>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/core/DetachedStart.h"
#include "apps/control/ControlShell.h"
#include "apps/control/ScreenWidgets.h"
#include "apps/control/core/ScreenIds.h"

namespace kavlo::control {

using namespace widgets;

MigrationTransitionViewController::MigrationTransitionViewController(ControlShell& shell, std::string userEmail,
                                                                     std::string userPassword)
    : ControlScreen(screen::kMigrationTransition, shell) {
    MigrationDependencies deps;
    deps.helper = shell.helper();
    deps.executor = shell.executor();
    deps.olderApplication = shell.settings().sorvelControlApplication;
    deps.start = apps::startDetached;
    deps.quit = [] { QCoreApplication::quit(); };
    deps.userEmail = std::move(userEmail);
    deps.userPassword = std::move(userPassword);
    presenter_ = MigrationPresenter::create(std::move(deps), this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(160, 48, 160, 48);
    column->setSpacing(24);
    column->addStretch(1);
    migrationTextLabel_ = label(this, "migrationTextLabel", QString(), apps::kavloSemiBoldFontForSize20());
    migrationTextLabel_->setAlignment(Qt::AlignCenter);
    column->addWidget(migrationTextLabel_);
    migrationErrorLabel_ =
        label(this, "migrationErrorLabel", QString(), apps::kavloRegularFontForSize14(), apps::colours::kError);
    migrationErrorLabel_->setAlignment(Qt::AlignCenter);
    column->addWidget(migrationErrorLabel_);
    continueButtonProperty_ = primaryButton(this, "continueButtonProperty", QString::fromUtf8(text::kContinue),
                                            apps::kavloSemiBoldFontForSize14());
    continueButtonProperty_->setFixedWidth(200);
    connect(continueButtonProperty_, &QPushButton::clicked, this, [this] { presenter_->continueButtonAction(); });
    column->addWidget(continueButtonProperty_, 0, Qt::AlignHCenter);
    column->addStretch(2);
    presenter_->viewDidLoad();
}

void MigrationTransitionViewController::render(const MigrationViewState& state) {
    migrationTextLabel_->setText(QString::fromStdString(state.text));
    migrationErrorLabel_->setText(QString::fromStdString(state.error.value_or("")));
    migrationErrorLabel_->setVisible(state.error.has_value());
    continueButtonProperty_->setVisible(state.continueShown);
    continueButtonProperty_->setEnabled(state.continueShown);
}

}  // namespace kavlo::control
