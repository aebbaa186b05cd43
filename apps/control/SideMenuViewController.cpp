#include "apps/control/SideMenuViewController.h"

#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"
#include "apps/common/qt/Style.h"
#include "apps/control/ScreenWidgets.h"

namespace kavlo::control {

namespace {

constexpr int kRowLeft = 16;
constexpr int kRowWidth = 186;
constexpr int kRowHeight = 36;
constexpr int kFirstRowTop = 22;
constexpr int kRowStep = 44;

void name(QWidget* w, const char* outlet) { widgets::named(w, outlet); }

}  // namespace

SideMenuViewController::SideMenuViewController(QWidget* parent) : CustomPopUpView(parent) {
    setObjectName(QStringLiteral("SideMenuViewController"));
    resize(kSideMenuWidth, kSideMenuHeight);
    for (int i = 0; i < kSideMenuItemCount; ++i) {
        const SideMenuItem& item = kSideMenuItems[i];
        const bool logout = item.event == NavEvent::logout;
        // Logout sits below the divider.
        const int top = kFirstRowTop + i * kRowStep + (logout ? 14 : 0);
        if (item.selectionOutlet) {
            auto* selection = new QWidget(this);
            name(selection, item.selectionOutlet);
            selection->setGeometry(kRowLeft, top, kRowWidth, kRowHeight);
            selection->setAttribute(Qt::WA_StyledBackground);
            selection->setStyleSheet(QStringLiteral("border-radius:10px;background:transparent;"));
            selections_[i] = selection;
        }
        auto* icon = new QToolButton(this);
        name(icon, item.iconOutlet);
        icon->setGeometry(kRowLeft + 8, top + 6, 24, 24);
        icon->setIconSize(QSize(20, 20));
        icon->setIcon(apps::kavloIcon(QString::fromLatin1(item.icon)));
        icon->setStyleSheet(QStringLiteral("QToolButton{border:none;background:transparent;}"));
        icons_[i] = icon;
        auto* title = new QPushButton(QString::fromLatin1(item.title), this);
        name(title, item.outlet);
        title->setGeometry(kRowLeft + 40, top + 4, kRowWidth - 48, kRowHeight - 8);
        title->setFont(apps::kavloMediumFontForSize14());
        title->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;color:%1;text-align:left;"
                                            "border-radius:6px;padding-left:2px;}")
                                 .arg(apps::cssColour(apps::colours::kText)));
        title->setCursor(Qt::PointingHandCursor);
        titles_[i] = title;
        const NavEvent event = item.event;
        auto send = [this, event] {
            if (delegate) delegate(event);
        };
        QObject::connect(title, &QPushButton::clicked, this, send);
        QObject::connect(icon, &QToolButton::clicked, this, send);
    }
    auto* line = new QWidget(this);
    line->setObjectName(QStringLiteral("lineView"));
    line->setGeometry(kRowLeft, kFirstRowTop + 6 * kRowStep + 4, kRowWidth, 1);
    apps::styleBox(line, apps::colours::kDivider, 0);
}

void SideMenuViewController::setSelectionForMenuItemIndex(int index) {
    const MenuHighlight h = menuHighlightFor(index);
    if (h.item < 0) return;
    const SideMenuItem& item = kSideMenuItems[h.item];
    const QString accent = apps::cssColour(apps::colours::kAccent);
    icons_[h.item]->setIcon(apps::kavloIcon(QString::fromLatin1(item.highlightedIcon)));
    if (selections_[h.item])
        selections_[h.item]->setStyleSheet(QStringLiteral("border-radius:10px;background:%1;").arg(accent));
    titles_[h.item]->setStyleSheet(
        QStringLiteral("QPushButton{border:none;background:%1;color:white;text-align:left;border-radius:6px;"
                       "padding-left:2px;}")
            .arg(h.titleBackground ? accent : QStringLiteral("transparent")));
}

}  // namespace kavlo::control
