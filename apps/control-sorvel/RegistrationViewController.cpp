#include "apps/control-sorvel/RegistrationViewController.h"

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <cmath>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Style.h"
#include "apps/control-sorvel/SorvelWidgets.h"
#include "apps/control-sorvel/core/KavloUIPresenter.h"

namespace kavlo::sorvel {

namespace {

void fillRounded(QWidget* w, qreal radius, const QColor& start, const QColor& end) {
    QPainter painter(w);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(w->rect());
    QLinearGradient gradient(r.topLeft(), r.topRight());
    gradient.setColorAt(0, start);
    gradient.setColorAt(1, end);
    QPainterPath path;
    // A radius larger than half the height would draw outside: keep the pill shape.
    const qreal rr = std::min(radius, std::min(r.width(), r.height()) / 2);
    path.addRoundedRect(r, rr, rr);
    painter.fillPath(path, gradient);
}

QString buttonStyle(bool pressed) {
    return QStringLiteral(
               "QPushButton { background: %1; border: 1px solid %2; border-radius: 2px; color: white; "
               "padding: 0 18px; }")
        .arg(apps::cssColour(pressed ? colour::kButtonPressed : colour::kButton), apps::cssColour(colour::kButton));
}

constexpr const char* kIconResources[] = {"installing_icn1_active.png", "installing_icn2_active.png",
                                          "installing_icn3_active.png"};
constexpr const char* kStageNames[] = {"Device details", "Filtering", "Registration"};

}  // namespace

void CustomProgressView::paintEvent(QPaintEvent*) {
    fillRounded(this, 15, apps::toQColor(colour::kBarStart), apps::toQColor(colour::kBarEnd));
}

void CustomProgressViewBG::paintEvent(QPaintEvent*) {
    fillRounded(this, 10, apps::toQColor(colour::kTrack), apps::toQColor(colour::kTrack));
}

StageIcon::StageIcon(int number, QWidget* parent) : QWidget(parent), number_(number) {}

void StageIcon::setActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    update();
}

void StageIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setPen(QPen(apps::toQColor(active_ ? colour::kCurrentStage : colour::kFieldBorder), 2));
    painter.setBrush(active_ ? apps::toQColor(colour::kCurrentStage) : QColor(Qt::white));
    painter.drawEllipse(r);
    painter.setPen(active_ ? QColor(Qt::white) : apps::toQColor(apps::colours::kSecondaryText));
    painter.setFont(apps::kavloSemiBoldFontForSize20());
    painter.drawText(r, Qt::AlignCenter, QString::number(number_));
}

RegistrationViewController::RegistrationViewController(std::shared_ptr<RegistrationPresenter> presenter,
                                                       QWidget* parent)
    : QWidget(parent), presenter_(std::move(presenter)) {
    setObjectName(QString::fromLatin1(screen::kRegistration));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);

    registrationTitle_ = named(new QLabel(this), "registrationTitle");
    registrationTitle_->setFont(apps::kavloSemiBoldFontForSize20());
    registrationTitle_->setAlignment(Qt::AlignCenter);
    apps::styleLabel(registrationTitle_, apps::colours::kText);
    for (int k = 0; k < 3; ++k) {
        auto* icon = new StageIcon(k + 1, this);
        icon->setObjectName(QStringLiteral("setupImage%1").arg(k + 1));
        icon->setAccessibleDescription(QString::fromLatin1(kIconResources[k]));
        setupImages_[static_cast<std::size_t>(k)] = icon;
        auto* name = new QLabel(QString::fromLatin1(kStageNames[k]), this);
        name->setObjectName(QStringLiteral("stageName%1").arg(k + 1));
        name->setFont(apps::kavloRegularFontForSize12());
        name->setAlignment(Qt::AlignCenter);
        apps::styleLabel(name, apps::colours::kSecondaryText);
        stageNames_[static_cast<std::size_t>(k)] = name;
        auto* strip = new QWidget(this);
        strip->setObjectName(QStringLiteral("stageIndicator%1").arg(k + 1));
        stageIndicators_[static_cast<std::size_t>(k)] = strip;
    }
    stepIndicator_ = named(new QLabel(this), "stepIndicator");
    progressPercentageIndicator_ = named(new QLabel(this), "progressPercentageIndicator");
    progressPercentageIndicator_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    for (QLabel* l : {stepIndicator_, progressPercentageIndicator_}) {
        l->setFont(apps::kavloMediumFontForSize14());
        apps::styleLabel(l, apps::colours::kText);
    }
    progressViewBG_ = named(new CustomProgressViewBG(this), "progressViewBG");
    progressView_ = named(new CustomProgressView(this), "progressView");
    errorMessage_ = named(new QLabel(this), "errorMessage");
    errorMessage_->setFont(apps::kavloRegularFontForSize14());
    errorMessage_->setAlignment(Qt::AlignCenter);
    errorMessage_->setWordWrap(true);
    apps::styleLabel(errorMessage_, apps::colours::kError);
    tryAgainButton_ = named(new QPushButton(QStringLiteral("Try again"), this), "tryAgainButton");
    allSetToGoButton_ = named(new QPushButton(QStringLiteral("All set to go"), this), "allSetToGoButton");
    allSetToGoButton_->setStyleSheet(buttonStyle(false));
    for (QPushButton* b : {tryAgainButton_, allSetToGoButton_}) {
        b->setFont(apps::kavloSemiBoldFontForSize14());
        b->setCursor(Qt::PointingHandCursor);
    }
    QObject::connect(tryAgainButton_, &QPushButton::pressed, this, [this] { presenter_->tryAgainPressedDown(); });
    QObject::connect(tryAgainButton_, &QPushButton::released, this, [this] { presenter_->tryAgainReleased(); });
    QObject::connect(allSetToGoButton_, &QPushButton::clicked, this, [this] { presenter_->allSetToGoButtonPressed(); });

    presenter_->changed = [this] { render(); };
    render();
}

RegistrationViewController::~RegistrationViewController() {
    if (presenter_) presenter_->changed = nullptr;
}

void RegistrationViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutContent();
}

void RegistrationViewController::layoutContent() {
    const int w = width();
    const int barX = (w - kBarWidth) / 2;
    registrationTitle_->setGeometry(20, 30, w - 40, 32);
    const int columnWidth = kBarWidth / 3;
    for (int k = 0; k < 3; ++k) {
        const int x = barX + k * columnWidth;
        setupImages_[static_cast<std::size_t>(k)]->setGeometry(x + (columnWidth - 56) / 2, 90, 56, 56);
        stageNames_[static_cast<std::size_t>(k)]->setGeometry(x, 152, columnWidth, 20);
        stageIndicators_[static_cast<std::size_t>(k)]->setGeometry(x + 4, 178, columnWidth - 8, 4);
    }
    stepIndicator_->setGeometry(barX, 206, kBarWidth / 2, 22);
    progressPercentageIndicator_->setGeometry(barX + kBarWidth / 2, 206, kBarWidth / 2, 22);
    progressViewBG_->setGeometry(barX, 236, kBarWidth, 20);
    const double barWidth = std::max(0.0, std::min(presenter_->state().barWidth, 1e6));
    progressView_->setGeometry(barX, 236, static_cast<int>(std::lround(barWidth)), 20);
    errorMessage_->setGeometry(barX - 40, 206, kBarWidth + 80, 52);
    const int buttonWidth = 180;
    tryAgainButton_->setGeometry((w - buttonWidth) / 2, 290, buttonWidth, 38);
    allSetToGoButton_->setGeometry((w - buttonWidth) / 2, 290, buttonWidth, 38);
}

void RegistrationViewController::render() {
    const auto& s = presenter_->state();
    registrationTitle_->setText(QString::fromStdString(s.registrationTitle));
    errorMessage_->setText(QString::fromStdString(s.errorMessage));
    errorMessage_->setVisible(s.errorVisible);
    tryAgainButton_->setVisible(s.tryAgainVisible);
    tryAgainButton_->setStyleSheet(buttonStyle(s.tryAgainPressed));
    allSetToGoButton_->setVisible(s.allSetToGoVisible);
    progressView_->shouldShow(s.barVisible);
    progressViewBG_->shouldShow(s.barVisible);
    stepIndicator_->setText(QString::fromStdString(s.stepText));
    stepIndicator_->setVisible(s.stepVisible);
    progressPercentageIndicator_->setText(QString::fromStdString(s.percentText));
    progressPercentageIndicator_->setVisible(s.percentVisible);
    for (std::size_t k = 0; k < 3; ++k) {
        setupImages_[k]->setActive(s.iconActive[k]);
        const bool current = s.currentStrip && static_cast<std::size_t>(*s.currentStrip) == k;
        apps::styleBox(stageIndicators_[k], current ? colour::kCurrentStage : apps::colours::kWhite, 2);
    }
    layoutContent();
}

}  // namespace kavlo::sorvel
