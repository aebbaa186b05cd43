#pragma once

// The two tile strips, as reusable widgets: a row of equal tiles in a horizontal scroll view
// with a paging arrow on each side (two tiles a press, 0.4 s animation, each arrow hidden at its
// end), the tiles centred when they do not fill the row.
//
// How a screen uses one:
//   auto* strip = new AccountTileStrip(AccountStripOptions::wizard(), this);
//   strip->setAccounts(systemUsers, selected);    // model in: the accounts (with their mapped
//                                                 // profiles) in the screen's order
//   strip->onTileClicked = [this](int i) {...};  // out: a click on tile i (its account's index)
//   strip->onTileHovered = [this](int i, bool in) {...};
//   strip->setSelected(i);                        // the screen decides the ring, the strip draws it
//   strip->scrollTiles(n, kTowardsLast);
// The profile strip is used the same way with setProfiles / setHighlighted. Pictures come from
// ThumbnailLoader::instance() (configure it once at start). Object names for the test hook:
// "userScrollView", "leftScrollButton", "rightScrollButton", "documentView", and per tile i
// "accountTile<i>" / "profileTile<i>" with their parts ("accountCard<i>", "profileNameLabel<i>",
// "typeLabel<i>", "accountNameLabel<i>", "profileBadge<i>", "initialsLabel<i>",
// "filteringDisabledLabel<i>", "tick<i>"; "profileAvatar<i>", "profileTileName<i>"). A card's
// accessible description is "selected" while ringed in blue, a profile tile's "highlighted"; a
// badge's or avatar's says what it shows ("picture", "placeholder", "initials", "empty"), a
// tick's "normal" or "selected".

#include <QtCore/QPointer>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <functional>
#include <vector>

#include "apps/common/core/TileStrip.h"
#include "client/SystemUser.h"

class QLabel;
class QPropertyAnimation;
class QScrollArea;
class QToolButton;

namespace kavlo::apps {

// A circle: a picture scaled to fit (or a background colour) with a border; initials on top.
class CircleImage : public QWidget {
public:
    CircleImage(int diameter, QWidget* parent);
    void setImage(const QImage& image);  // a null image clears it
    void setBackground(std::optional<RGBColour> colour);
    void setBorder(const RGBColour& colour, double width);
    bool hasImage() const { return !image_.isNull(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    std::optional<RGBColour> background_;
    RGBColour border_ = colours::kWhite;
    double borderWidth_ = 0;
};

struct AccountStripOptions {
    double pitch = kAccountPitch;
    // Rows from the card's bottom: profile, type, name, picture.
    double rows[4] = {20, 46, 65, 91};
    bool centre = true;
    bool selectionRing = false;         // the selected card is ringed in blue at build
    bool filteringDisabledRow = false;  // the row an unmapped account shows (home)
    BadgeStyle badge = BadgeStyle::fixedGrey;
    bool brandMarkStyled = true;
    bool capitaliseAccountName = false;
    bool tick = false;   // the disable screen's check mark on mapped accounts
    bool hover = false;  // the card's border follows the mouse (home)
    bool arrows = true;

    static AccountStripOptions home();
    static AccountStripOptions wizard();
    static AccountStripOptions disable();
    static AccountStripOptions reassignAccount();
    static AccountStripOptions result();
};

class TileStripBase : public QWidget {
public:
    // Pages by `count` tiles (kTowardsFirst or kTowardsLast), animated.
    void scrollTiles(int count, int direction);
    QScrollArea* userScrollView() const { return scroll_; }
    QToolButton* leftScrollButton() const { return left_; }
    QToolButton* rightScrollButton() const { return right_; }
    // Where the last page step goes (the animation may still be on its way).
    double scrollTarget() const { return target_; }

    std::function<void(int index)> onTileClicked;
    std::function<void(int index, bool entered)> onTileHovered;

protected:
    TileStripBase(double pitch, double tileHeight, bool centre, bool arrows, QWidget* parent);
    // Drops the tiles and makes `count` new ones, laid out at once; the caller fills and shows them.
    std::vector<QWidget*> resetTiles(std::size_t count, const char* namePrefix);
    void relayout();
    bool eventFilter(QObject* watched, QEvent* event) override;
    virtual void hovered(int index, bool entered);

    std::vector<QWidget*> tiles_;

private:
    double pitch_;
    double tileHeight_;
    bool centre_;
    bool arrows_;
    double target_ = 0;
    QScrollArea* scroll_ = nullptr;
    QWidget* document_ = nullptr;
    QToolButton* left_ = nullptr;
    QToolButton* right_ = nullptr;
    QPropertyAnimation* animation_ = nullptr;
};

class AccountTileStrip : public TileStripBase {
public:
    explicit AccountTileStrip(AccountStripOptions options, QWidget* parent = nullptr);

    // Rebuilds the tiles; `selected` is ringed when the options ring a selection (an index
    // outside the list rings none).
    void setAccounts(std::vector<ui::SystemUser> accounts, int selected = -1);
    void setSelected(int index);
    int selected() const { return selected_; }
    void setTicked(int index, bool ticked);
    std::size_t count() const { return accounts_.size(); }

protected:
    void hovered(int index, bool entered) override;

private:
    QWidget* buildTile(int index, const ui::SystemUser& account, QWidget* tile);
    void setRing(int index, const RGBColour& colour, bool selected);

    AccountStripOptions options_;
    std::vector<ui::SystemUser> accounts_;
    std::vector<QWidget*> cards_;
    std::vector<QLabel*> ticks_;
    int selected_ = -1;
};

class ProfileTileStrip : public TileStripBase {
public:
    // `centre`: tiles narrower than the row are centred (the profile choice), else they start
    // at its left edge (the reassign flow).
    explicit ProfileTileStrip(bool centre, QWidget* parent = nullptr);

    void setProfiles(std::vector<ui::KavloProfilePtr> profiles, int highlighted);
    // The old tile goes back to white on grey, the new one to blue.
    void setHighlighted(int index);
    int highlighted() const { return highlighted_; }
    std::size_t count() const { return profiles_.size(); }

private:
    std::vector<ui::KavloProfilePtr> profiles_;
    std::vector<CircleImage*> avatars_;
    int highlighted_ = -1;
};

// Shows `profile`'s picture on `circle` as the choice says: a file at once, a download behind the
// placeholder, or initials. Used by both strips and by any screen that draws a child's picture.
void showProfilePicture(CircleImage* circle, const ui::KavloProfilePtr& profile, BadgeStyle style,
                        std::string_view accountName, QLabel* initials, const RGBColour& initialsBackground);

}  // namespace kavlo::apps
