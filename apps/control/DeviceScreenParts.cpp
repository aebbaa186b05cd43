#include "apps/control/DeviceScreenParts.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/SmallViews.h"
#include "apps/common/qt/Style.h"

namespace kavlo::control::parts {

namespace {
constexpr int kPopUpWidth = 420;
}  // namespace

QLabel* errorLine(QWidget* parent, const char* outlet) {
    auto* l = label(parent, outlet, {}, apps::kavloRegularFontForSize12(), apps::colours::kError, true);
    l->setAlignment(Qt::AlignCenter);
    l->hide();
    return l;
}

void showError(QLabel* line, const std::optional<std::string>& message) {
    line->setText(message ? QString::fromStdString(*message) : QString());
    line->setVisible(message.has_value());
}

void PopUp::setShown(bool shown) {
    overlay->setVisible(shown);
    panel->setVisible(shown);
    if (shown) {
        overlay->raise();
        panel->raise();
    }
}

void PopUp::place(const QWidget* screen) {
    overlay->setGeometry(screen->rect());
    panel->adjustSize();
    const QSize size(kPopUpWidth, panel->sizeHint().height());
    panel->setGeometry((screen->width() - size.width()) / 2, (screen->height() - size.height()) / 2, size.width(),
                       size.height());
}

PopUp makePopUp(QWidget* screen, const PopUpOutlets& outlets) {
    PopUp p;
    p.overlay = named(new apps::CustomOverlayView(screen), outlets.overlay);
    p.panel = named(new QWidget(screen), outlets.panel);
    p.panel->setAttribute(Qt::WA_StyledBackground);
    p.panel->setStyleSheet(
        QStringLiteral("QWidget#%1{background:white;border-radius:20px;}").arg(QString::fromLatin1(outlets.panel)));
    p.panel->setFixedWidth(kPopUpWidth);
    auto* column = new QVBoxLayout(p.panel);
    column->setContentsMargins(28, 28, 28, 24);
    column->setSpacing(18);
    p.text = label(p.panel, outlets.text, {}, apps::kavloRegularFontForSize14(), apps::colours::kText, true);
    p.text->setAlignment(Qt::AlignCenter);
    column->addWidget(p.text);
    p.message = errorLine(p.panel, "popUpErrorMessageLabel");
    column->addWidget(p.message);
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    row->addStretch(1);
    if (outlets.secondary) {
        p.secondary = secondaryButton(p.panel, outlets.secondary, QString::fromUtf8(outlets.secondaryTitle),
                                      apps::kavloBoldFontForSize14());
        row->addWidget(p.secondary);
    }
    p.primary = primaryButton(p.panel, outlets.primary, QString::fromUtf8(outlets.primaryTitle),
                              apps::kavloBoldFontForSize14());
    row->addWidget(p.primary);
    row->addStretch(1);
    column->addLayout(row);
    p.overlay->hide();
    p.panel->hide();
    return p;
}

}  // namespace kavlo::control::parts
