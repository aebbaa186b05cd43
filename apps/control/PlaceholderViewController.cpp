#include "apps/control/PlaceholderViewController.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Style.h"
#include "apps/control/ControlShell.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/core/SessionCheck.h"

namespace kavlo::control {

PlaceholderViewController::PlaceholderViewController(ControlShell& shell, const PlaceholderScreen& placeholder)
    : ControlScreen(placeholder.identifier, shell),
      session_(SessionCheck::create(shell.control(), &shell.state(), &shell, shell.ownUid())) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(48, 48, 48, 48);
    column->setSpacing(10);
    column->addStretch(1);
    auto* title = new QLabel(QString::fromUtf8(placeholder.title), this);
    title->setObjectName(QStringLiteral("placeholderTitle"));
    title->setFont(apps::kavloSemiBoldFontForSize20());
    title->setAlignment(Qt::AlignCenter);
    apps::styleLabel(title, apps::colours::kText);
    auto* line = new QLabel(QStringLiteral("This screen comes in a later version."), this);
    line->setObjectName(QStringLiteral("placeholderText"));
    line->setFont(apps::kavloRegularFontForSize14());
    line->setAlignment(Qt::AlignCenter);
    apps::styleLabel(line, apps::colours::kSecondaryText);
    auto* name = new QLabel(QString::fromLatin1(placeholder.identifier), this);
    name->setFont(apps::kavloRegularFontForSize11());
    name->setAlignment(Qt::AlignCenter);
    apps::styleLabel(name, apps::colours::kSecondaryText);
    column->addWidget(title);
    column->addWidget(line);
    column->addWidget(name);
    column->addStretch(2);
}

void PlaceholderViewController::appeared() {
    PrimaryWindowController& window = shell_.window();
    window.unhideHomeToolBarButtons();
    const NavMember* member = navMemberFor(identifier().toStdString());
    if (member && member->back != BackRule::none) window.unhideBackButton();
    else window.hideBackButton();
    if (identifier() == QLatin1String(screen::kHome)) window.updateUserImage();
    session_->appeared();
}

}  // namespace kavlo::control
