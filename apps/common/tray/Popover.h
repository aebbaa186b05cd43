#pragma once

// The notifiers' pop-over: a frameless panel that opens at the point where the tray item was
// clicked (kept on that point's screen) and that Qt closes on a click anywhere else.

#include <QtCore/QPoint>
#include <QtWidgets/QWidget>

namespace kavlo::apps {

class Popover : public QWidget {
public:
    explicit Popover(QWidget* content);

    // Opens with its top edge at `where` (moved inside the screen), or at the screen's top
    // right when `where` is on no screen.
    void showAt(QPoint where);
    void toggleAt(QPoint where);
    QWidget* content() const { return content_; }

    // Where the pop-over goes for `where` with `size`, inside `screen`.
    static QPoint placement(QPoint where, QSize size, QRect screen);

private:
    QWidget* content_;
};

}  // namespace kavlo::apps
