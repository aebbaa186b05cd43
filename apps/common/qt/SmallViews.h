#pragma once

// Small views the screens share: the drawn pop-up panel, the overlay that swallows clicks while
// a pop-up is open, an image that consumes clicks, and the numeric fields' partial-text check.

#include <QtGui/QValidator>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include "apps/common/core/Validators.h"

class QPainterPath;

namespace kavlo::apps {

// The panel outline (a rounded card with a small point rising above its top edge near the right),
// white with a soft shadow; made for 226 x 354, the side menu's size.
class CustomPopUpView : public QWidget {
public:
    explicit CustomPopUpView(QWidget* parent = nullptr);
    // The outline in this widget's coordinates (top-left origin) for a widget `height` high.
    static QPainterPath outline(qreal height);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Laid over a screen while one of its pop-ups is open: a click on it reaches nothing beneath.
class CustomOverlayView : public QWidget {
public:
    explicit CustomOverlayView(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

class CustomClickableImageView : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// Accepts an edit only when the field may hold the new text (no fix-ups are offered).
class PartialNumberValidator : public QValidator {
public:
    PartialNumberValidator(NumberField field, QObject* parent = nullptr);
    State validate(QString& input, int& position) const override;

private:
    NumberField field_;
};

}  // namespace kavlo::apps
