#pragma once

// The account strip's widget ("UserSelectViewController"), thin over MappingPresenter: 192 by 185
// tiles in the shared tile strip (arrows, paging, hover and clicks), each with the account's
// picture, name, kind and, when mapped, its child's name behind the filter mark. Object names:
// "userScrollView", "leftScrollButton", "rightScrollButton", per tile i "accountTile<i>" with
// "profileNameLabel<i>", "filterIcon<i>", "typeLabel<i>", "accountNameLabel<i>" and
// "accountPicture<i>" (its ring follows the mouse: accessible description "hover" or "resting").

#include <QtCore/QRect>

#include <functional>
#include <memory>

#include "apps/common/qt/TileStrips.h"
#include "apps/control-sorvel/core/MappingPresenter.h"

namespace kavlo::sorvel {

// A frame of bottom-left coordinates inside a parent `parentHeight` high, in Qt's.
QRect qtRect(const Frame& frame, double parentHeight);
// The screens' images of their own ("icn_toggle_on.png", ...) next to the shared ones.
void loadSorvelScreenImages();

class UserSelectViewController : public apps::TileStripBase {
public:
    UserSelectViewController(std::shared_ptr<MappingPresenter> presenter, QWidget* parent = nullptr);

    // Builds the tiles anew from the presenter's accounts, scrolled to where the strip stood at
    // the last click.
    void resetUserList();
    // The tile widget of account `index` (none outside the list).
    QWidget* tile(int index) const;
    // Whether the strip takes clicks and hover: shown and not faded out.
    bool live() const;

    // A counted click: the account and its tile.
    std::function<void(const ui::SystemUser& user, QWidget* tile)> onSelected;

protected:
    void hovered(int index, bool entered) override;
    void showEvent(QShowEvent* event) override;

private:
    void clicked(int index);
    void applyScroll();

    std::shared_ptr<MappingPresenter> presenter_;
    std::vector<apps::CircleImage*> pictures_;
    bool scrollPending_ = false;
};

}  // namespace kavlo::sorvel
