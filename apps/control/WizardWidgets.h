#pragma once

// What the set-up wizard's screens share beyond the common widget makers: the disabled and
// primary button looks, and a pop-up over a dimming overlay.

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/qt/SmallViews.h"
#include "apps/common/qt/Style.h"
#include "apps/control/ScreenWidgets.h"

namespace kavlo::control::wizard {

using widgets::label;
using widgets::named;
using widgets::primaryButton;
using widgets::secondaryButton;

// Next while no account is selected: a faint grey fill, no border, a faded title, disabled.
inline void disabledLook(QPushButton* b) {
    b->setStyleSheet(
        QStringLiteral("QAbstractButton{background:rgba(69,74,85,0.2);border:none;border-radius:20px;"
                       "color:rgba(129,133,138,0.4);padding:0 16px;}"));
    b->setEnabled(false);
}

inline void primaryLook(QPushButton* b) {
    apps::styleFilledButton(b, apps::colours::kAccent, apps::colours::kButtonTitle, 20);
    b->setEnabled(true);
}

// A dimming overlay over the whole screen and a white, rounded panel centred on it; both hidden.
struct PopUp {
    apps::CustomOverlayView* overlay = nullptr;
    QWidget* panel = nullptr;
    QVBoxLayout* column = nullptr;

    PopUp(QWidget* screen, const char* overlayOutlet, const char* panelOutlet, int width) {
        overlay = named(new apps::CustomOverlayView(screen), overlayOutlet);
        overlay->hide();
        panel = named(new QWidget(screen), panelOutlet);
        panel->setAttribute(Qt::WA_StyledBackground);
        panel->setStyleSheet(QStringLiteral("QWidget#%1{background:white;border-radius:20px;}").arg(panelOutlet));
        panel->setFixedWidth(width);
        column = new QVBoxLayout(panel);
        column->setContentsMargins(28, 24, 28, 24);
        column->setSpacing(12);
        panel->hide();
    }
    void place(QWidget* screen) {
        overlay->setGeometry(screen->rect());
        panel->adjustSize();
        panel->move((screen->width() - panel->width()) / 2, (screen->height() - panel->height()) / 2);
    }
    void show(QWidget* screen, bool shown) {
        overlay->setVisible(shown);
        panel->setVisible(shown);
        if (shown) {
            place(screen);
            overlay->raise();
            panel->raise();
        }
    }
};

}  // namespace kavlo::control::wizard
