#include "apps/lock/LockWindow.h"

#include <QtCore/QTimer>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Style.h"

namespace kavlo::lock {

namespace {

using apps::FontFace;
using apps::kavloFont;
using apps::RGBColour;

// The background of each kind (what the kind's image shows): two colours top to bottom.
std::pair<QColor, QColor> backgroundOf(const QString& kind) {
    if (kind == QLatin1String(kNighttime)) return {QColor(8, 8, 40), QColor(38, 38, 110)};
    if (kind == QLatin1String(kFamilytime)) return {QColor(250, 236, 214), QColor(222, 196, 160)};
    return {QColor(52, 150, 154), QColor(20, 74, 78)};
}

QPixmap powerMark(const QColor& colour, qreal ratio) {
    QPixmap pixmap(QSize(20, 20) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(3, 4, 14, 14), 120 * 16, 300 * 16);
    p.drawLine(QPointF(10, 2), QPointF(10, 10));
    return pixmap;
}

QPushButton* roundButton(QWidget* parent, const char* name, const char* title) {
    auto* button = new QPushButton(QString::fromUtf8(title), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAccessibleName(QString::fromLatin1(name));
    button->setFont(kavloFont(FontFace::bold, 14));
    button->setFixedSize(240, 44);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QLabel* label(QWidget* parent, const char* name, QFont font) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setAccessibleName(QString::fromLatin1(name));
    l->setFont(font);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    return l;
}

}  // namespace

LockWindow::LockWindow(QScreen* screen, bool withControls, Actions actions)
    : QWidget(nullptr,
              Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint),
      screen_(screen),
      actions_(std::move(actions)) {
    setObjectName(withControls ? QStringLiteral("lockWindow") : QStringLiteral("lockWindowSecondary"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::StrongFocus);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("lockContent"));
    outer->addWidget(content_);

    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(40, 40, 40, 40);
    column->addStretch(3);
    headline_ = label(content_, withControls ? "primaryTextLabel" : "primaryTextLabelSecondary",
                      kavloFont(FontFace::semiBold, 22));
    endLine_ = label(content_, withControls ? "secondaryTextLabel" : "secondaryTextLabelSecondary",
                     kavloFont(FontFace::regular, 18));
    column->addWidget(headline_);
    column->addSpacing(12);
    column->addWidget(endLine_);
    if (withControls) {
        column->addSpacing(36);
        graceTimeButton_ = roundButton(content_, "graceTimeButton", "Request Grace Time");
        dashboardButton_ = roundButton(content_, "dashboardButton", "Go to Dashboard");
        column->addWidget(graceTimeButton_, 0, Qt::AlignHCenter);
        column->addSpacing(14);
        column->addWidget(dashboardButton_, 0, Qt::AlignHCenter);
        connect(graceTimeButton_, &QPushButton::clicked, this, [this] {
            if (actions_.graceTime) actions_.graceTime();
        });
        connect(dashboardButton_, &QPushButton::clicked, this, [this] {
            if (actions_.dashboard) actions_.dashboard();
        });
    }
    column->addStretch(4);
    if (withControls) {
        auto* row = new QHBoxLayout();
        row->addStretch(1);
        switchIcon_ = label(content_, "switchUserImageView", kavloFont(FontFace::semiBold, 18));
        switchIcon_->setFixedSize(24, 24);
        switchButton_ = new QPushButton(content_);
        switchButton_->setObjectName(QStringLiteral("switchUserButton"));
        switchButton_->setAccessibleName(QStringLiteral("switchUserButton"));
        switchButton_->setFont(kavloFont(FontFace::semiBold, 14));
        switchButton_->setFlat(true);
        switchButton_->setCursor(Qt::PointingHandCursor);
        row->addWidget(switchIcon_);
        row->addWidget(switchButton_);
        row->addStretch(1);
        column->addLayout(row);
        connect(switchButton_, &QPushButton::clicked, this, [this] {
            if (actions_.switchUser) actions_.switchUser();
        });
    }
    cover();
}

void LockWindow::cover() {
    if (!screen_) return;
    if (!windowHandle()) create();
    if (windowHandle()) windowHandle()->setScreen(screen_);
    setGeometry(screen_->geometry());
}

void LockWindow::show(const LockScreenModel& model) {
    const KindLook& look = model.look();
    kind_ = QString::fromStdString(model.imageName());
    setAccessibleDescription(kind_);
    headline_->setText(QString::fromStdString(look.headline));
    endLine_->setText(QString::fromStdString(model.endLine()));
    apps::styleLabel(headline_, look.textColour);
    apps::styleLabel(endLine_, look.textColour);
    if (graceTimeButton_) {
        apps::styleFilledButton(graceTimeButton_, look.buttonColour, RGBColour{255, 255, 255}, 22);
        apps::styleFilledButton(dashboardButton_, look.buttonColour, RGBColour{255, 255, 255}, 22);
        // The switch icon: a power mark drawn in the kind's switch colour, named after the kind's icon.
        switchIcon_->setPixmap(powerMark(apps::toQColor(look.switchColour), devicePixelRatioF()));
        switchIcon_->setAccessibleDescription(QString::fromStdString(look.switchIcon));
        switchButton_->setText(QString::fromStdString(model.switchTitle()));
        apps::styleFlatButton(switchButton_, look.switchColour);
    }
    update();
}

void LockWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const auto [top, bottom] = backgroundOf(kind_);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    painter.fillRect(rect(), gradient);
}

// Neither the window manager's close nor anything else closes the lock.
void LockWindow::closeEvent(QCloseEvent* event) { event->ignore(); }

void LockWindow::keyPressEvent(QKeyEvent* event) {
    if ((event->modifiers() & Qt::AltModifier && event->key() == Qt::Key_F4) ||
        (event->modifiers() & Qt::ControlModifier && event->key() == Qt::Key_Q)) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool LockWindow::event(QEvent* event) {
    // Shortcuts (Ctrl+Q, Alt+F4, the close key sequence) are taken here before any action sees them.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool altF4 = (key->modifiers() & Qt::AltModifier) && key->key() == Qt::Key_F4;
        const bool ctrlQ = (key->modifiers() & Qt::ControlModifier) && key->key() == Qt::Key_Q;
        if (altF4 || ctrlQ || key->matches(QKeySequence::Close) || key->matches(QKeySequence::Quit)) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void LockWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && actions_.lostFocus) {
        QTimer::singleShot(0, this, [this] {
            if (actions_.lostFocus) actions_.lostFocus();
        });
    }
    QWidget::changeEvent(event);
}

}  // namespace kavlo::lock
