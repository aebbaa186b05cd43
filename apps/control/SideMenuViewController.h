#pragma once

// The side menu: six destinations and logout on the drawn panel, the item of the screen that
// opened it highlighted; a click reports the item to that screen and does nothing else.

#include <functional>

#include "apps/common/qt/SmallViews.h"
#include "apps/control/core/Navigation.h"

class QPushButton;
class QToolButton;

namespace kavlo::control {

class SideMenuViewController : public apps::CustomPopUpView {
public:
    explicit SideMenuViewController(QWidget* parent);
    std::function<void(NavEvent)> delegate;
    void setSelectionForMenuItemIndex(int index);

private:
    QPushButton* titles_[kSideMenuItemCount] = {};
    QToolButton* icons_[kSideMenuItemCount] = {};
    QWidget* selections_[kSideMenuItemCount] = {};
};

}  // namespace kavlo::control
