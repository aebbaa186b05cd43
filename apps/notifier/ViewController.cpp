#include "apps/notifier/ViewController.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <iostream>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"
#include "apps/notifier/StatusPanel.h"

namespace kavlo::notifier {

namespace {

constexpr const char* kSelected = "rgb(49, 136, 244)";
constexpr const char* kUnselected = "rgb(107, 122, 153)";

void styleTab(QPushButton* tab, const char* colour, apps::FontFace face) {
    tab->setFont(apps::kavloFont(face, 13));
    tab->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: transparent; border: none; }").arg(QLatin1String(colour)));
}

QWidget* bar(QWidget* parent, const char* name) {
    auto* w = new QWidget(parent);
    w->setObjectName(QString::fromLatin1(name));
    w->setFixedHeight(3);
    w->setAttribute(Qt::WA_StyledBackground);
    w->setStyleSheet(QStringLiteral("background: rgb(49, 136, 244);"));
    return w;
}

}  // namespace

ViewController::ViewController(Delegate delegate, std::optional<std::string> macUserName, QWidget* parent)
    : QWidget(parent), delegate_(std::move(delegate)), macUserName_(std::move(macUserName)) {
    setObjectName(QStringLiteral("ViewController"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#ViewController { background: white; }"));
    setFixedWidth(StatusPanel::kWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* tabs = new QHBoxLayout();
    tabs->setContentsMargins(0, 0, 0, 0);
    tabs->setSpacing(0);
    auto tabColumn = [&](QPushButton*& button, const char* name, const char* title, QWidget*& indicator,
                         const char* indicatorName, bool withLock) {
        auto* column = new QVBoxLayout();
        column->setSpacing(0);
        auto* row = new QHBoxLayout();
        row->setSpacing(6);
        row->addStretch(1);
        button = new QPushButton(QString::fromLatin1(title), this);
        button->setObjectName(QString::fromLatin1(name));
        button->setAccessibleName(QString::fromLatin1(name));
        button->setFixedHeight(38);
        button->setFocusPolicy(Qt::NoFocus);
        if (withLock) {
            parentMenuLockImageView_ = new QLabel(this);
            parentMenuLockImageView_->setObjectName(QStringLiteral("parentMenuLockImageView"));
            parentMenuLockImageView_->setFixedSize(14, 14);
            row->addWidget(parentMenuLockImageView_, 0, Qt::AlignVCenter);
        }
        row->addWidget(button);
        row->addStretch(1);
        column->addLayout(row);
        indicator = bar(this, indicatorName);
        column->addWidget(indicator);
        tabs->addLayout(column, 1);
    };
    tabColumn(dashboardButton_, "dashboardButton", "Dashboard", dashboardActiveIndicatorView_,
              "dashboardActiveIndicatorView", false);
    tabColumn(parentMenuButton_, "parentMenuButton", "Parent Menu", parentMenuActiveIndicatorView_,
              "parentMenuActiveIndicatorView", true);
    layout->addLayout(tabs);
    separatorView_ = new QWidget(this);
    separatorView_->setObjectName(QStringLiteral("separatorView"));
    separatorView_->setFixedHeight(1);
    separatorView_->setAttribute(Qt::WA_StyledBackground);
    separatorView_->setStyleSheet(QStringLiteral("background: rgb(214, 221, 235);"));
    layout->addWidget(separatorView_);
    containerView_ = new QWidget(this);
    containerView_->setObjectName(QStringLiteral("containerView"));
    containerLayout_ = new QVBoxLayout(containerView_);
    containerLayout_->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(containerView_);

    connect(dashboardButton_, &QPushButton::clicked, this, [this] { dashboardButtonClicked(); });
    connect(parentMenuButton_, &QPushButton::clicked, this, [this] { parentMenuButtonClicked(); });
    viewWillAppear();
}

void ViewController::applyStatus(const KavloStatusInfo& info) {
    info_ = info;
    // A closed pop-over gets its panel when it opens: no widgets are kept for nobody to see.
    if (isVisible()) showContainer();
}

void ViewController::styleTabs(int selected, bool opening) {
    if (opening) {
        styleTab(dashboardButton_, kUnselected, apps::FontFace::medium);
        styleTab(parentMenuButton_, kSelected, apps::FontFace::semiBold);
    } else if (selected == 0) {
        styleTab(dashboardButton_, kSelected, apps::FontFace::bold);
        styleTab(parentMenuButton_, kUnselected, apps::FontFace::medium);
    } else {
        styleTab(dashboardButton_, kUnselected, apps::FontFace::semiBold);
        styleTab(parentMenuButton_, kSelected, apps::FontFace::medium);
    }
    dashboardActiveIndicatorView_->setVisible(selected == 0);
    parentMenuActiveIndicatorView_->setVisible(selected == 1);
    parentMenuLockImageView_->setPixmap(
        apps::kavloPixmap(selected == 1 ? QStringLiteral("activeLock.png") : QStringLiteral("inactiveLock.png"),
                          QSize(14, 14), devicePixelRatioF()));
}

void ViewController::viewWillAppear() {
    currentMenu_ = 1;
    parentMenuButton_->setText(QStringLiteral("Parent Menu"));
    styleTabs(1, true);
}

void ViewController::viewDidAppear() {
    const std::string status = info_.filteringStatus.value_or("");
    if (status == "Filtering Disabled") {
        dashboardButton_->setVisible(false);
        dashboardButton_->setEnabled(false);
        dashboardActiveIndicatorView_->setVisible(false);
        parentMenuButton_->setText(QStringLiteral("Kavlo"));
        parentMenuLockImageView_->setVisible(false);
    } else if (status == "Parent Mode") {
        dashboardButton_->setVisible(true);
        dashboardButton_->setEnabled(false);
        parentMenuLockImageView_->setVisible(true);
    } else {
        dashboardButton_->setVisible(true);
        dashboardButton_->setEnabled(true);
        parentMenuLockImageView_->setVisible(true);
    }
    showContainer();
}

void ViewController::dashboardButtonClicked() {
    if (currentMenu_ == 0) {
        std::cout << "returned from dashboardButtonClicked" << std::endl;
        return;
    }
    currentMenu_ = 0;
    styleTabs(0, false);
    showDashboard();
}

void ViewController::parentMenuButtonClicked() {
    if (currentMenu_ == 1) {
        std::cout << "returned from parentMenuButtonClicked" << std::endl;
        return;
    }
    currentMenu_ = 1;
    styleTabs(1, false);
    showContainer();
}

void ViewController::setContainerContent(QWidget* content) {
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    content_ = content;
    containerLayout_->addWidget(content_);
    containerView_->setFixedHeight(content_->height());
    content_->show();
    adjustSize();
    if (window() != this) window()->adjustSize();
}

void ViewController::showContainer() {
    auto press = [this](PanelAction action) {
        const PanelCommand command = commandFor(action, info_);
        std::cout << "panel action, command " << static_cast<int>(command.kind) << std::endl;
        if (command.kind != PanelCommand::none && delegate_.panelCommand) delegate_.panelCommand(command);
    };
    setContainerContent(new StatusPanel(info_, macUserName_, press, nullptr, containerView_));
}

void ViewController::showDashboard() {
    auto* tab = new QWidget(containerView_);
    tab->setObjectName(QStringLiteral("ContainerDashboardViewController"));
    tab->setFixedSize(StatusPanel::kWidth, 90);
    auto* layout = new QVBoxLayout(tab);
    auto* button = new QPushButton(QStringLiteral("Open My Dashboard"), tab);
    button->setObjectName(QStringLiteral("openMyDashboardButton"));
    button->setAccessibleName(QStringLiteral("openMyDashboardButton"));
    button->setFont(apps::kavloFont(apps::FontFace::semiBold, 14));
    button->setFixedHeight(40);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { color: rgb(63, 66, 96); background: rgb(226, 238, 253); border: none; border-radius: 20px; }"));
    layout->addWidget(button, 0, Qt::AlignVCenter);
    connect(button, &QPushButton::clicked, this, [this] {
        std::cout << "Open My Dashboard" << std::endl;
        if (delegate_.openDashboard) delegate_.openDashboard();
    });
    setContainerContent(tab);
}

QString ViewController::currentIdentifier() const { return content_ ? content_->objectName() : QString(); }

}  // namespace kavlo::notifier
