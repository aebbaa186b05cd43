#include "apps/common/qt/Style.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>

namespace kavlo::apps {

QColor toQColor(const RGBColour& c) {
    return QColor(c.clampedRed(), c.clampedGreen(), c.clampedBlue(), static_cast<int>(c.alpha * 255));
}

QString cssColour(const RGBColour& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(c.clampedRed())
        .arg(c.clampedGreen())
        .arg(c.clampedBlue())
        .arg(c.alpha);
}

void styleFilledButton(QAbstractButton* button, const RGBColour& fill, const RGBColour& title, int radius) {
    button->setStyleSheet(QStringLiteral("QAbstractButton{background:%1;border:1px solid %1;border-radius:%2px;"
                                         "color:%3;padding:0 16px;}"
                                         "QAbstractButton:pressed{background:%4;}"
                                         "QAbstractButton:disabled{background:%5;border-color:%5;}")
                              .arg(cssColour(fill))
                              .arg(radius)
                              .arg(cssColour(title))
                              .arg(toQColor(fill).darker(115).name())
                              .arg(toQColor(fill).lighter(130).name()));
    button->setCursor(Qt::PointingHandCursor);
}

void styleFlatButton(QAbstractButton* button, const RGBColour& colour) {
    button->setStyleSheet(QStringLiteral("QAbstractButton{background:transparent;border:none;color:%1;padding:0;}")
                              .arg(cssColour(colour)));
    button->setCursor(Qt::PointingHandCursor);
}

void styleField(QLineEdit* field) {
    field->setStyleSheet(QStringLiteral("QLineEdit{background:%1;border:1px solid %1;border-radius:10px;"
                                        "padding:0 12px;color:%2;}"
                                        "QLineEdit:focus{border-color:%3;}")
                             .arg(cssColour(colours::kFieldBorder))
                             .arg(cssColour(colours::kText))
                             .arg(cssColour(colours::kAccent)));
}

void styleLabel(QLabel* label, const RGBColour& colour) {
    label->setStyleSheet(QStringLiteral("QLabel{color:%1;background:transparent;}").arg(cssColour(colour)));
}

void styleBox(QWidget* box, const RGBColour& colour, int radius) {
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("background:%1;border-radius:%2px;").arg(cssColour(colour)).arg(radius));
}

}  // namespace kavlo::apps
