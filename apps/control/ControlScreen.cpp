#include "apps/control/ControlScreen.h"

#include <QtGui/QResizeEvent>

#include "apps/control/ControlShell.h"
#include "apps/control/SideMenuViewController.h"

namespace kavlo::control {

ControlScreen::ControlScreen(const char* identifier, ControlShell& shell)
    : shell_(shell), identifier_(QString::fromLatin1(identifier)) {
    setObjectName(identifier_);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#%1{background:white;}").arg(identifier_));
}

ControlScreen::~ControlScreen() = default;

void ControlScreen::appeared() {}

void ControlScreen::handle(NavEvent event) {
    const NavMember* member = navMemberFor(identifier_.toStdString());
    if (!member) return;
    // The menu goes with an old screen; copy what is needed before the shell replaces this one.
    shell_.apply(navigate(*member, event, menuShown()), *this);
}

void ControlScreen::openMenu(int menuIndex) {
    if (sideMenu_) return;
    auto* menu = new SideMenuViewController(this);
    menu->delegate = [this](NavEvent event) { handle(event); };
    menu->setSelectionForMenuItemIndex(menuIndex);
    sideMenu_ = menu;
    placeMenu();
    menu->show();
    menu->raise();
}

void ControlScreen::closeMenu() {
    if (!sideMenu_) return;
    sideMenu_->hide();
    sideMenu_->deleteLater();
    sideMenu_ = nullptr;
}

void ControlScreen::placeMenu() {
    if (!sideMenu_) return;
    sideMenu_->setGeometry(width() - kSideMenuRight - kSideMenuWidth, kSideMenuTop, kSideMenuWidth, kSideMenuHeight);
}

void ControlScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeMenu();
}

}  // namespace kavlo::control
