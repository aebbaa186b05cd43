#include "apps/common/tray/Popover.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace kavlo::apps {

Popover::Popover(QWidget* content) : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), content_(content) {
    setObjectName(QStringLiteral("popover"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(content_);
}

QPoint Popover::placement(QPoint where, QSize size, QRect screen) {
    if (!screen.contains(where)) where = QPoint(screen.right(), screen.top());
    // Centred under the point, then pulled inside the screen.
    int x = where.x() - size.width() / 2;
    int y = where.y();
    if (y + size.height() > screen.bottom() + 1) y = where.y() - size.height();
    x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - size.width()));
    y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height()));
    return {x, y};
}

void Popover::showAt(QPoint where) {
    adjustSize();
    QScreen* screen = QGuiApplication::screenAt(where);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    move(placement(where, sizeHint().expandedTo(size()), area));
    show();
    raise();
    activateWindow();
}

void Popover::toggleAt(QPoint where) {
    if (isVisible()) {
        close();
    } else {
        showAt(where);
    }
}

}  // namespace kavlo::apps
