#include "apps/common/tray/TrayIcons.h"

#include <QtCore/QFile>
#include <QtCore/QStringList>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QPalette>
#include <QtSvg/QSvgRenderer>

static void initTrayImages() { Q_INIT_RESOURCE(kavlo_tray_images); }

namespace kavlo::apps {

namespace {

QString resourceFor(const QString& name) {
    loadTrayImages();
    QString stem = name;
    const qsizetype dot = stem.lastIndexOf(QLatin1Char('.'));
    if (dot > 0) stem.truncate(dot);
    return QStringLiteral(":/kavlo/images/") + stem + QStringLiteral(".svg");
}

}  // namespace

void loadTrayImages() {
    static const bool loaded = (initTrayImages(), true);
    (void)loaded;
}

const QStringList& trayIconNames() {
    static const QStringList names = {
        QStringLiteral("active.pdf"),           QStringLiteral("active_exemptnetwork.pdf"),
        QStringLiteral("active_hotspot.pdf"),   QStringLiteral("active_error.pdf"),
        QStringLiteral("disabled.pdf"),         QStringLiteral("disabled_exemptnetwork.pdf"),
        QStringLiteral("disabled_hotspot.pdf"), QStringLiteral("disabled_error.pdf")};
    return names;
}

QPixmap trayPixmap(const QString& name, int size, const QColor& colour, qreal devicePixelRatio) {
    if (!trayIconNames().contains(name) || size <= 0) return {};
    QFile file(resourceFor(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // The drawings use black for their one colour.
    QByteArray svg = file.readAll();
    svg.replace("#000000", colour.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return {};
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
    }
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon trayIcon(const QString& name, const QColor& colour) {
    QIcon icon;
    for (int size : {16, 18, 22, 24, 32, 48, 64}) {
        const QPixmap p = trayPixmap(name, size, colour);
        if (p.isNull()) return {};
        icon.addPixmap(p);
    }
    return icon;
}

QColor trayForeground() {
    const QColor text = QGuiApplication::palette().color(QPalette::WindowText);
    return text.isValid() ? text : QColor(Qt::black);
}

}  // namespace kavlo::apps
