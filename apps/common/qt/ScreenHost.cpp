#include "apps/common/qt/ScreenHost.h"

#include <QtGui/QResizeEvent>

namespace kavlo::apps {

ScreenHost::ScreenHost(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("screenHost")); }

void ScreenHost::install(QWidget* screen) {
    if (QWidget* old = current_.data()) {
        old->hide();
        old->setObjectName(QString());
        old->deleteLater();
    }
    current_ = screen;
    screen->setParent(this);
    screen->setGeometry(rect());
    screen->show();
    if (onInstalled) onInstalled(screen);
}

QString ScreenHost::currentIdentifier() const { return current_ ? current_->objectName() : QString(); }

void ScreenHost::resizeEvent(QResizeEvent* event) {
    if (current_) current_->setGeometry(QRect(QPoint(0, 0), event->size()));
}

}  // namespace kavlo::apps
