#include "apps/notifier/NotifierCells.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"

namespace kavlo::notifier {

namespace {

QFont fontFor(FontRole role) {
    switch (role) {
        case FontRole::bold14: return apps::kavloFont(apps::FontFace::bold, 14);
        case FontRole::semiBold12: return apps::kavloFont(apps::FontFace::semiBold, 12);
        case FontRole::bold12: return apps::kavloFont(apps::FontFace::bold, 12);
        case FontRole::regular12: return apps::kavloFont(apps::FontFace::regular, 12);
    }
    return apps::kavloFont(apps::FontFace::regular, 12);
}

QString buttonStyle(ButtonLook look) {
    // Standard: light blue with a blue title; inverted: the reverse; inactive: greys.
    const char* background = "rgb(226, 238, 253)";
    const char* title = "rgb(49, 136, 244)";
    if (look == ButtonLook::inverted) {
        background = "rgb(49, 136, 244)";
        title = "rgb(255, 255, 255)";
    } else if (look == ButtonLook::inactive) {
        background = "rgb(229, 229, 229)";
        title = "rgb(122, 122, 122)";
    }
    return QStringLiteral(
               "QPushButton { background: %1; color: %2; border: none; border-radius: 16px; padding: 0 14px; }")
        .arg(QLatin1String(background), QLatin1String(title));
}

// What the layout itself says in the labels the code leaves alone.
QString layoutText(const std::string& identifier, const std::string& outlet) {
    if (outlet == "parentModeHeadingLabel") return QStringLiteral("Parent Mode");
    if (outlet == "myAccountHeadingLabel") return QStringLiteral("My Account");
    if (outlet == "refreshHeadingLabel") return QStringLiteral("Sync");
    if (outlet == "networkExemptedLabel") return QStringLiteral("This network is exempted");
    (void)identifier;
    if (outlet == "filterStatusLabel") return QStringLiteral("Filtering paused");
    return {};
}

}  // namespace

NotifierCell::NotifierCell(const std::string& identifier, int width, QWidget* parent)
    : QWidget(parent), identifier_(identifier) {
    setObjectName(QString::fromStdString(identifier));
    setFixedWidth(width);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* body = new QHBoxLayout();
    body->setContentsMargins(16, 0, 16, 0);
    body->setSpacing(12);
    outer->addLayout(body, 1);

    const bool statusCell =
        identifier == "CustomFilteringTableCellView" || identifier == "CustomNetworkExemptionFilteringTableCellView";
    if (statusCell) {
        statusIconImageView_ = new QLabel(this);
        statusIconImageView_->setObjectName(QStringLiteral("statusIconImageView"));
        statusIconImageView_->setFixedSize(40, 40);
        body->addWidget(statusIconImageView_, 0, Qt::AlignVCenter);
    }
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->addStretch(1);
    auto add = [&](const char* outlet) { texts->addWidget(addLabel(outlet, layoutText(identifier, outlet))); };
    std::string button;
    if (statusCell) {
        add("MacUserNameLabel");
        add("kavloProfileNameLabel");
        add("filterStatusLabel");
        if (identifier == "CustomNetworkExemptionFilteringTableCellView") add("networkExemptedLabel");
        button = "reassignChildButton";
    } else if (identifier == "CustomParentModeDisabledTableCellView") {
        add("parentModeHeadingLabel");
        button = "enableButton";
    } else if (identifier == "CustomParentModeEnabledTableCellView") {
        add("parentModeHeadingLabel");
        add("timeIndicatorLabel");
        button = "disableButton";
    } else if (identifier == "CustomMyAccountTableCellView") {
        add("myAccountHeadingLabel");
        button = "viewButton";
    } else if (identifier == "CustomRefreshTableCellView") {
        add("refreshHeadingLabel");
        add("lastSyncTimeIndicatorLabel");
        button = "syncNowButton";
    } else {
        add("currentVersionLabel");
        add("versionStatusLabel");
        add("versionUpdatedTimeIndicatorLabel");
        button = "checkVersionNowButton";
    }
    texts->addStretch(1);
    body->addLayout(texts, 1);
    body->addWidget(addButton(button), 0, Qt::AlignVCenter);

    if (identifier != "CustomAboutKavloTableCellView") {
        separatorView_ = new QWidget(this);
        separatorView_->setObjectName(QStringLiteral("separatorView"));
        separatorView_->setFixedHeight(1);
        separatorView_->setAttribute(Qt::WA_StyledBackground);
        separatorView_->setStyleSheet(QStringLiteral("background: rgb(236, 236, 236);"));
        outer->addWidget(separatorView_);
    }
}

QLabel* NotifierCell::addLabel(const std::string& outlet, const QString& text) {
    auto* label = new QLabel(text, this);
    const QString name = QString::fromStdString(outlet);
    label->setObjectName(name);
    label->setAccessibleName(name);
    label->setStyleSheet(QStringLiteral("color: rgb(63, 66, 96);"));
    label->setTextFormat(Qt::PlainText);
    labels_[outlet] = label;
    return label;
}

QPushButton* NotifierCell::addButton(const std::string& outlet) {
    auto* b = new QPushButton(this);
    const QString name = QString::fromStdString(outlet);
    b->setObjectName(name);
    b->setAccessibleName(name);
    b->setFixedHeight(32);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    buttons_[outlet] = b;
    return b;
}

void NotifierCell::apply(const PanelRow& row, const Press& press) {
    if (statusIconImageView_ && !row.statusIcon.empty()) {
        statusIconImageView_->setPixmap(
            apps::kavloPixmap(QString::fromStdString(row.statusIcon), QSize(40, 40), devicePixelRatioF()));
    }
    for (const auto& l : row.labels) {
        auto it = labels_.find(l.outlet);
        if (it == labels_.end()) continue;
        it->second->setFont(fontFor(l.font));
        if (l.text) it->second->setText(QString::fromStdString(*l.text));
        if (l.visible) it->second->setVisible(*l.visible);
    }
    for (const auto& b : row.buttons) {
        auto it = buttons_.find(b.outlet);
        if (it == buttons_.end()) continue;
        QPushButton* button = it->second;
        button->setFont(apps::kavloFont(apps::FontFace::bold, 12));
        button->setStyleSheet(buttonStyle(b.look));
        button->setText(QString::fromStdString(b.title));
        button->disconnect(this);
        const PanelAction action = b.action;
        QObject::connect(button, &QPushButton::clicked, this, [press, action] {
            if (press) press(action);
        });
    }
}

}  // namespace kavlo::notifier
