#include "apps/control-sorvel/OptForMigrationViewController.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"
#include "apps/common/qt/Style.h"
#include "apps/control-sorvel/SorvelWidgets.h"
#include "apps/control-sorvel/core/KavloUIPresenter.h"

namespace kavlo::sorvel {

OptForMigrationViewController::OptForMigrationViewController(std::shared_ptr<OptForMigrationPresenter> presenter,
                                                             QWidget* parent)
    : QWidget(parent), presenter_(std::move(presenter)) {
    setObjectName(QString::fromLatin1(screen::kOptForMigration));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);

    dravikIcon_ = named(new QLabel(this), "dravikIcon");
    dravikIcon_->setPixmap(apps::kavloPixmap(QStringLiteral("kavloMark.svg"), QSize(96, 96)));
    dravikIcon_->setAlignment(Qt::AlignCenter);
    headingLabel_ = named(new QLabel(this), "headingLabel");
    headingLabel_->setFont(apps::kavloSemiBoldFontForSize20());
    headingLabel_->setAlignment(Qt::AlignCenter);
    apps::styleLabel(headingLabel_, apps::colours::kText);
    subheadingLabel_ = named(new QLabel(QString::fromUtf8(text::kOfferExplanation), this), "subheadingLabel");
    subheadingLabel_->setFont(apps::kavloRegularFontForSize14());
    subheadingLabel_->setAlignment(Qt::AlignCenter);
    subheadingLabel_->setWordWrap(true);
    apps::styleLabel(subheadingLabel_, apps::colours::kSecondaryText);
    errorLabel_ = named(new QLabel(this), "errorLabel");
    errorLabel_->setFont(apps::kavloRegularFontForSize12());
    errorLabel_->setAlignment(Qt::AlignCenter);
    errorLabel_->setWordWrap(true);
    apps::styleLabel(errorLabel_, apps::colours::kError);

    updateNowButtonProperty_ = named(new QPushButton(QStringLiteral("Update now"), this), "updateNowButtonProperty");
    doItLaterButtonProperty_ = named(new QPushButton(QStringLiteral("Do it later"), this), "doItLaterButtonProperty");
    apps::styleFilledButton(updateNowButtonProperty_, colour::kOfferBlue, colour::kNearWhite, 24);
    apps::styleFilledButton(doItLaterButtonProperty_, colour::kOfferLightBlue, colour::kOfferBlue, 24);
    QFont font = apps::kavloMediumFontForSize14();
    font.setPixelSize(18);
    for (QPushButton* b : {updateNowButtonProperty_, doItLaterButtonProperty_}) {
        b->setFont(font);
        b->setCursor(Qt::PointingHandCursor);
    }
    QObject::connect(updateNowButtonProperty_, &QPushButton::clicked, this, [this] { presenter_->updateNowPressed(); });
    QObject::connect(doItLaterButtonProperty_, &QPushButton::clicked, this, [this] { presenter_->doItLaterPressed(); });

    presenter_->changed = [this] { render(); };
    render();
}

OptForMigrationViewController::~OptForMigrationViewController() {
    if (presenter_) presenter_->changed = nullptr;
}

void OptForMigrationViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutContent();
}

void OptForMigrationViewController::layoutContent() {
    const int w = width();
    dravikIcon_->setGeometry((w - 120) / 2, 60, 120, 110);
    headingLabel_->setGeometry(40, 190, w - 80, 32);
    subheadingLabel_->setGeometry(80, 230, w - 160, 48);
    errorLabel_->setGeometry(60, 284, w - 120, 40);
    const int bw = 200, gap = 20;
    const int x = (w - 2 * bw - gap) / 2;
    doItLaterButtonProperty_->setGeometry(x, 340, bw, 48);
    updateNowButtonProperty_->setGeometry(x + bw + gap, 340, bw, 48);
}

void OptForMigrationViewController::render() {
    const auto& s = presenter_->state();
    dravikIcon_->setVisible(s.dravikIconVisible);
    headingLabel_->setText(QString::fromStdString(s.heading));
    subheadingLabel_->setVisible(s.subheadingVisible);
    errorLabel_->setText(QString::fromStdString(s.error.value_or("")));
    errorLabel_->setVisible(s.error.has_value());
    for (QPushButton* b : {updateNowButtonProperty_, doItLaterButtonProperty_}) {
        b->setVisible(s.buttonsShown);
        b->setEnabled(s.buttonsShown);
    }
    layoutContent();
}

}  // namespace kavlo::sorvel
