#pragma once

// The base of every screen widget: its identifier as object name, the toolbar's events handled
// through the navigation table (a screen outside the table answers what it implements itself),
// and the side menu shown over it while open.

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "apps/control/core/Navigation.h"

namespace kavlo::control {

class ControlShell;
class SideMenuViewController;

class ControlScreen : public QWidget {
public:
    ControlScreen(const char* identifier, ControlShell& shell);
    ~ControlScreen() override;

    const QString& identifier() const { return identifier_; }
    // Once installed: sets up the toolbar and starts what the screen does when shown.
    virtual void appeared();
    // A toolbar or side-menu event for this screen.
    virtual void handle(NavEvent event);

    bool menuShown() const { return !sideMenu_.isNull(); }
    void openMenu(int menuIndex);
    void closeMenu();

protected:
    void resizeEvent(QResizeEvent* event) override;
    ControlShell& shell_;

private:
    void placeMenu();

    QString identifier_;
    QPointer<SideMenuViewController> sideMenu_;
};

}  // namespace kavlo::control
