#include "apps/notifier/StatusPanel.h"

#include <QtCore/QTimer>
#include <QtWidgets/QVBoxLayout>

#include <chrono>

#include "apps/notifier/NotifierCells.h"

namespace kavlo::notifier {

double referenceNow() {
    using namespace std::chrono;
    return referenceTimeFromUnix(duration<double>(system_clock::now().time_since_epoch()).count());
}

StatusPanel::StatusPanel(KavloStatusInfo info, std::optional<std::string> macUserName, Press press, Clock clock,
                         QWidget* parent)
    : QWidget(parent),
      info_(std::move(info)),
      macUserName_(std::move(macUserName)),
      press_(std::move(press)),
      clock_(clock ? std::move(clock) : Clock(referenceNow)),
      kind_(panelFor(info_)) {
    setObjectName(QString::fromLatin1(panelClassName(kind_)));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("StatusPanel, QWidget#%1 { background: white; }").arg(objectName()));
    setFixedSize(kWidth, panelHeight(kind_));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const double now = clock_();
    for (int i = 0; i < numberOfRows(kind_); ++i) {
        const PanelRow row = makeRow(kind_, i, info_, macUserName_, now);
        auto* cell = new NotifierCell(row.identifier, kWidth, this);
        cell->setFixedHeight(row.height);
        cell->apply(row, press_);
        layout->addWidget(cell);
        cells_.push_back(cell);
    }
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setInterval(1000);
    connect(refreshTimer_, &QTimer::timeout, this, [this] { reload(); });
}

void StatusPanel::reload() {
    const double now = clock_();
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        cells_[i]->apply(makeRow(kind_, static_cast<int>(i), info_, macUserName_, now), press_);
    }
}

void StatusPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    reload();
    if (!refreshTimer_->isActive()) refreshTimer_->start();
}

void StatusPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    refreshTimer_->stop();
}

}  // namespace kavlo::notifier
