#pragma once

// What the older control application's widgets share: its colours (the calibrated and
// device RGB values at 0-255), a labelled-widget helper that gives each interactive widget its
// outlet name as object name and accessible name, and a bottom-left to Qt frame conversion.

#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include "apps/common/core/Colours.h"

namespace kavlo::sorvel {

namespace colour {
// 0, 0.682, 0.552 and the pressed 0, 0.482, 0.353.
inline constexpr apps::RGBColour kButton{0, 174, 141};
inline constexpr apps::RGBColour kButtonPressed{0, 123, 90};
inline constexpr apps::RGBColour kFieldBorder{196, 196, 196};
inline constexpr apps::RGBColour kCurrentStage{0, 205, 166};
inline constexpr apps::RGBColour kBarStart{136, 216, 107};
inline constexpr apps::RGBColour kBarEnd{180, 225, 84};
inline constexpr apps::RGBColour kTrack{229, 229, 229};
inline constexpr apps::RGBColour kHeader{249, 249, 249};  // 0.976 each
inline constexpr apps::RGBColour kOfferBlue{49, 136, 244};
inline constexpr apps::RGBColour kOfferLightBlue{226, 238, 253};
inline constexpr apps::RGBColour kNearWhite{251, 251, 251};
}  // namespace colour

template <class W>
W* named(W* widget, const char* outlet) {
    widget->setObjectName(QString::fromLatin1(outlet));
    widget->setAccessibleName(QString::fromLatin1(outlet));
    return widget;
}

// A frame given with its origin at the parent's bottom left.
inline QRect fromBottomLeft(const QWidget* parent, int x, int y, int w, int h) {
    return QRect(x, parent->height() - y - h, w, h);
}

}  // namespace kavlo::sorvel
