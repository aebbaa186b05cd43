#pragma once

// The applications' images, drawn for this project and looked up by the names the screens use
// ("activeHouse.png"): each is an SVG in the resources under that name's stem, drawn at the size
// asked for, sharp at any device pixel ratio.

#include <QtCore/QSize>
#include <QtGui/QIcon>
#include <QtGui/QPixmap>

class QString;

namespace kavlo::apps {

// Empty when there is no such image.
QIcon kavloIcon(const QString& name);
QPixmap kavloPixmap(const QString& name, QSize size, qreal devicePixelRatio = 1.0);
bool hasKavloImage(const QString& name);

}  // namespace kavlo::apps
