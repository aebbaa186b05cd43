#pragma once

// What the home, reassign, parent-mode and disable screens build alike: labels and buttons under
// their outlet names, the error line, and a pop-up over a dimming overlay that swallows clicks.

#include <QtCore/QString>
#include <QtGui/QFont>

#include <optional>
#include <string>

#include "apps/common/core/Colours.h"
#include "apps/control/ScreenWidgets.h"

class QLabel;
class QPushButton;
class QWidget;

namespace kavlo::apps {
class CustomOverlayView;
}

namespace kavlo::control::parts {

using widgets::named;
using widgets::primaryButton;
using widgets::secondaryButton;
// The common label, not wrapped unless asked.
inline QLabel* label(QWidget* parent, const char* outlet, const QString& text, const QFont& font,
                     const apps::RGBColour& colour = apps::colours::kText, bool wrap = false) {
    return widgets::label(parent, outlet, text, font, colour, wrap);
}
// The error line: red, wrapped, hidden while empty.
QLabel* errorLine(QWidget* parent, const char* outlet);
void showError(QLabel* line, const std::optional<std::string>& message);

// A pop-up panel (white, corner radius 20) centred over an overlay that covers the screen.
struct PopUp {
    apps::CustomOverlayView* overlay = nullptr;
    QWidget* panel = nullptr;
    QLabel* text = nullptr;
    QLabel* message = nullptr;  // its error line
    QPushButton* primary = nullptr;
    QPushButton* secondary = nullptr;  // may be null

    void setShown(bool shown);
    // Called from the screen's resize.
    void place(const QWidget* screen);
};

struct PopUpOutlets {
    const char* panel;
    const char* text;
    const char* primary;
    const char* primaryTitle;
    const char* secondary = nullptr;  // none: one button
    const char* secondaryTitle = nullptr;
    const char* overlay = "overlayView";
};

PopUp makePopUp(QWidget* screen, const PopUpOutlets& outlets);

}  // namespace kavlo::control::parts
