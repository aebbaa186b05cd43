#include "apps/common/qt/Images.h"

#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

static void initKavloImages() { Q_INIT_RESOURCE(kavlo_images); }

namespace kavlo::apps {

namespace {

QString resourceFor(const QString& name) {
    static const bool loaded = (initKavloImages(), true);
    (void)loaded;
    QString stem = name;
    const qsizetype dot = stem.lastIndexOf(QLatin1Char('.'));
    if (dot > 0) stem.truncate(dot);
    return QStringLiteral(":/kavlo/images/") + stem + QStringLiteral(".svg");
}

}  // namespace

bool hasKavloImage(const QString& name) { return QFile::exists(resourceFor(name)); }

QPixmap kavloPixmap(const QString& name, QSize size, qreal devicePixelRatio) {
    QSvgRenderer renderer(resourceFor(name));
    if (!renderer.isValid() || size.isEmpty()) return {};
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
    }
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon kavloIcon(const QString& name) {
    const QString path = resourceFor(name);
    if (!QFile::exists(path)) return {};
    return QIcon(path);
}

}  // namespace kavlo::apps
