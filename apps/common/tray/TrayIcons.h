#pragma once

// The notifiers' tray icons ("active.pdf", "disabled_hotspot.pdf", ...): monochrome drawings in
// the panel's text colour, so they read on light and dark panels alike. The popover's pictures
// ("iconEnable.png", "activeLock.png", ...) come with them and are found through kavloPixmap.

#include <QtGui/QColor>
#include <QtGui/QIcon>
#include <QtGui/QPixmap>

class QString;

namespace kavlo::apps {

// The eight state icons' names.
const QStringList& trayIconNames();
// Empty when there is no such icon.
QPixmap trayPixmap(const QString& name, int size, const QColor& colour, qreal devicePixelRatio = 1.0);
// 16 to 64 pixels, in `colour`.
QIcon trayIcon(const QString& name, const QColor& colour);
// The colour a tray icon is drawn in: the application palette's window text (light on a dark
// theme, dark on a light one).
QColor trayForeground();
// Makes the popover's pictures known to kavloPixmap.
void loadTrayImages();

}  // namespace kavlo::apps
