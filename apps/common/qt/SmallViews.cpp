#include "apps/common/qt/SmallViews.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "platform/log/Log.h"

namespace kavlo::apps {

CustomPopUpView::CustomPopUpView(QWidget* parent) : QWidget(parent) {}

QPainterPath CustomPopUpView::outline(qreal height) {
    // Drawn in bottom-left coordinates; flipped once here.
    auto p = [height](qreal x, qreal y) { return QPointF(x, height - y); };
    QPainterPath path;
    path.moveTo(p(5, 158));
    path.lineTo(p(5, 326));
    path.cubicTo(p(5, 336), p(10, 346), p(20, 346));
    path.lineTo(p(186, 346));
    path.cubicTo(p(201, 356), p(201, 356), p(216, 346));
    path.lineTo(p(216, 20));
    path.cubicTo(p(216, 10), p(206, 5), p(196, 5));
    path.lineTo(p(20, 5));
    path.cubicTo(p(10, 5), p(5, 10), p(5, 20));
    path.closeSubpath();
    return path;
}

void CustomPopUpView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath path = outline(height());
    // The shadow: black at 0.19, spread over about 6 pixels, a little below the panel.
    for (int i = 6; i >= 1; --i) {
        QColor shade(0, 0, 0, static_cast<int>(0.19 * 255 / 6));
        painter.setPen(QPen(shade, i * 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(path.translated(0, 1.5));
    }
    painter.setPen(Qt::NoPen);
    painter.fillPath(path, Qt::white);
}

CustomOverlayView::CustomOverlayView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoSystemBackground); }

void CustomOverlayView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void CustomOverlayView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void CustomOverlayView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 80));
}

void CustomClickableImageView::mousePressEvent(QMouseEvent* event) { event->accept(); }

PartialNumberValidator::PartialNumberValidator(NumberField field, QObject* parent)
    : QValidator(parent), field_(field) {}

QValidator::State PartialNumberValidator::validate(QString& input, int&) const {
    const QByteArray text = input.toUtf8();
    if (field_ != NumberField::age) log::info(text.toStdString());
    return isPartialNumberValid(field_, std::string_view(text.constData(), static_cast<std::size_t>(text.size())))
               ? Acceptable
               : Invalid;
}

}  // namespace kavlo::apps
