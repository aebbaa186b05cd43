#pragma once

// The looks the screens share, as style sheets over the shared colours: the filled round button,
// the field with its light border, the flat text button, a plain label colour.

#include <QtCore/QString>
#include <QtGui/QColor>

#include "apps/common/core/Colours.h"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QWidget;

namespace kavlo::apps {

QColor toQColor(const RGBColour& colour);
QString cssColour(const RGBColour& colour);

// Background and a 1-pixel border in `fill`, corner radius `radius`, the title in `title`.
void styleFilledButton(QAbstractButton* button, const RGBColour& fill, const RGBColour& title, int radius);
// A borderless text button in `colour`.
void styleFlatButton(QAbstractButton* button, const RGBColour& colour);
// Background and 1-pixel border in the field colour, corner radius 10.
void styleField(QLineEdit* field);
void styleLabel(QLabel* label, const RGBColour& colour);
// A plain rectangle of `colour` with corner radius `radius`.
void styleBox(QWidget* box, const RGBColour& colour, int radius);

}  // namespace kavlo::apps
