#include "apps/control/SettingsViewController.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QResizeEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/qt/Images.h"
#include "apps/common/qt/SmallViews.h"
#include "apps/control/ControlShell.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/ScreenWidgets.h"
#include "apps/control/core/ScreenIds.h"

namespace kavlo::control {

using namespace widgets;

namespace {

constexpr int kConfirmWidth = 420;
constexpr int kConfirmHeight = 210;
constexpr int kProgressWidth = 420;
constexpr int kProgressHeight = 190;

struct SwitchRow {
    const char* outlet;
    const char* captionOutlet;
    const char* caption;
};
constexpr SwitchRow kRows[kSwitchCount] = {
    {"notifierSwitch", "notifierTextLabel", text::kNotifierCaption},
    {"checkUpdateSwitch", "checkUpdateTextLabel", text::kCheckUpdateCaption},
    {"downloadUpdateSwitch", "downloadUpdateTextLabel", text::kDownloadUpdateCaption},
    {"sendDiagnosticsSwitch", "sendDiagnosticsTextLabel", text::kSendDiagnosticsCaption},
};

}  // namespace

SettingsViewController::SettingsViewController(ControlShell& shell) : ControlScreen(screen::kSettings, shell) {
    SettingsDependencies deps;
    deps.control = shell.control();
    deps.app = &shell.state();
    deps.navigator = &shell;
    deps.helper = shell.helper();
    deps.executor = shell.executor();
    deps.quit = [] { QCoreApplication::quit(); };
    presenter_ = SettingsPresenter::create(std::move(deps), this);

    userBlueView_ = named(new QWidget(this), "userBlueView");
    apps::styleBox(userBlueView_, apps::colours::kAccent, 0);
    userBlueView_->setFixedHeight(4);
    QSizePolicy keep = userBlueView_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    userBlueView_->setSizePolicy(keep);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 40);
    column->setSpacing(0);
    column->addWidget(userBlueView_);
    auto* body = new QVBoxLayout();
    body->setContentsMargins(120, 40, 120, 0);
    body->setSpacing(18);
    column->addLayout(body);
    body->addWidget(label(this, "manageKavloSettingsHeadingLabel", QString::fromUtf8(text::kManageSettings),
                          apps::kavloSemiBoldFontForSize20()));
    body->addSpacing(10);
    for (int i = 0; i < kSwitchCount; ++i) {
        auto* row = new QHBoxLayout();
        row->setSpacing(16);
        row->addWidget(
            label(this, kRows[i].captionOutlet, QString::fromUtf8(kRows[i].caption), apps::kavloRegularFontForSize14()),
            1);
        auto* button = named(new QPushButton(this), kRows[i].outlet);
        button->setFlat(true);
        button->setFixedSize(48, 28);
        button->setIconSize(QSize(44, 24));
        button->setCursor(Qt::PointingHandCursor);
        // No pressed look: the image alone shows the state.
        button->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;}"));
        connect(button, &QPushButton::clicked, this,
                [this, i] { presenter_->switchPressed(static_cast<ServiceSwitch>(i)); });
        switches_[i] = button;
        row->addWidget(button);
        body->addLayout(row);
        auto* divider = new QWidget(this);
        divider->setFixedHeight(1);
        apps::styleBox(divider, apps::colours::kDivider, 0);
        body->addWidget(divider);
    }
    body->addSpacing(16);
    uninstallKavloButtonProperty_ =
        named(new QPushButton(QString::fromUtf8(text::kUninstallKavlo), this), "uninstallKavloButtonProperty");
    uninstallKavloButtonProperty_->setFont(apps::kavloRegularFontForSize12());
    uninstallKavloButtonProperty_->setFixedSize(160, 34);
    uninstallKavloButtonProperty_->setCursor(Qt::PointingHandCursor);
    apps::styleFilledButton(uninstallKavloButtonProperty_, apps::RGBColour{226, 238, 253}, apps::colours::kError, 17);
    connect(uninstallKavloButtonProperty_, &QPushButton::clicked, this,
            [this] { presenter_->uninstallKavloPressed(); });
    body->addWidget(uninstallKavloButtonProperty_, 0, Qt::AlignLeft);
    body->addStretch(1);

    overlayView_ = named(new apps::CustomOverlayView(this), "overlayView");

    confirmationPopUpView_ = popUp(this, "confirmationPopUpView");
    {
        auto* c = new QVBoxLayout(confirmationPopUpView_);
        c->setContentsMargins(28, 28, 28, 24);
        c->setSpacing(20);
        auto* question = label(confirmationPopUpView_, "confirmationPopUpViewTextLabel",
                               QString::fromUtf8(text::kUninstallQuestion), apps::kavloRegularFontForSize14());
        question->setAlignment(Qt::AlignCenter);
        c->addWidget(question, 1);
        auto* buttons = new QHBoxLayout();
        buttons->setSpacing(16);
        auto* no =
            secondaryButton(confirmationPopUpView_, "confirmationPopUpViewNoButton", QString::fromUtf8(text::kNo));
        auto* yes = primaryButton(confirmationPopUpView_, "confirmationPopUpViewContinueAnywayButton",
                                  QString::fromUtf8(text::kContinueAnyway));
        connect(no, &QPushButton::clicked, this, [this] { presenter_->confirmationNoPressed(); });
        connect(yes, &QPushButton::clicked, this, [this] { presenter_->confirmationContinueAnywayPressed(); });
        buttons->addWidget(no);
        buttons->addWidget(yes);
        c->addLayout(buttons);
    }

    uninstallPopUpView_ = popUp(this, "uninstallPopUpView");
    {
        auto* c = new QVBoxLayout(uninstallPopUpView_);
        c->setContentsMargins(28, 28, 28, 24);
        c->setSpacing(16);
        uninstallPopUpHeadingLabel_ = label(uninstallPopUpView_, "uninstallPopUpHeadingLabel",
                                            QString::fromUtf8(text::kUninstalling), apps::kavloSemiBoldFontForSize16());
        uninstallPopUpHeadingLabel_->setAlignment(Qt::AlignCenter);
        c->addWidget(uninstallPopUpHeadingLabel_);
        uninstallProgressBar_ = named(new QProgressBar(uninstallPopUpView_), "uninstallProgressBar");
        uninstallProgressBar_->setRange(0, 100);
        uninstallProgressBar_->setTextVisible(false);
        uninstallProgressBar_->setFixedHeight(8);
        uninstallProgressBar_->setStyleSheet(
            QStringLiteral("QProgressBar{background:#E2EEFD;border:none;border-radius:4px;}"
                           "QProgressBar::chunk{background:%1;border-radius:4px;}")
                .arg(apps::cssColour(apps::colours::kAccent)));
        c->addWidget(uninstallProgressBar_);
        uninstallDetailLabel_ = label(uninstallPopUpView_, "uninstallDetailLabel", QString(),
                                      apps::kavloRegularFontForSize12(), apps::colours::kSecondaryText);
        uninstallDetailLabel_->setAlignment(Qt::AlignCenter);
        c->addWidget(uninstallDetailLabel_);
        c->addStretch(1);
        uninstallPopUpCloseButton_ =
            primaryButton(uninstallPopUpView_, "uninstallPopUpCloseButton", QString::fromUtf8(text::kClose));
        connect(uninstallPopUpCloseButton_, &QPushButton::clicked, this,
                [this] { presenter_->uninstallPopUpClosePressed(); });
        c->addWidget(uninstallPopUpCloseButton_, 0, Qt::AlignHCenter);
    }
    presenter_->viewDidLoad();
}

SettingsViewController::~SettingsViewController() = default;

void SettingsViewController::appeared() {
    shown_ = true;
    PrimaryWindowController& window = shell_.window();
    window.unhideBackButton();
    window.unhideHomeToolBarButtons();
    render(presenter_->state());
}

void SettingsViewController::render(const SettingsViewState& state) {
    for (int i = 0; i < kSwitchCount; ++i) {
        const bool on = state.switches[i];
        const QString image = on ? QStringLiteral("uiToggleOn.png") : QStringLiteral("uiToggleOff.png");
        switches_[i]->setIcon(apps::kavloIcon(image));
        switches_[i]->setAccessibleDescription(on ? QStringLiteral("on") : QStringLiteral("off"));
    }
    overlayView_->setVisible(state.overlayShown);
    confirmationPopUpView_->setVisible(state.confirmationShown);
    uninstallPopUpView_->setVisible(state.uninstallShown);
    uninstallPopUpHeadingLabel_->setText(QString::fromStdString(state.heading));
    uninstallProgressBar_->setVisible(state.progressShown);
    uninstallProgressBar_->setValue(state.progress);
    uninstallProgressBar_->setAccessibleDescription(QString::number(state.progress));
    uninstallDetailLabel_->setText(QString::fromStdString(state.detail.value_or("")));
    uninstallDetailLabel_->setVisible(state.detail.has_value());
    uninstallPopUpCloseButton_->setVisible(state.closeShown);
    userBlueView_->setVisible(state.userBlueShown);
    if (shown_) {
        if (state.homeButtonsShown) shell_.window().unhideHomeToolBarButtons();
        else shell_.window().hideHomeToolBarButtons();
    }
    if (state.overlayShown) {
        overlayView_->raise();
        confirmationPopUpView_->raise();
        uninstallPopUpView_->raise();
    }
    placePopUps();
}

void SettingsViewController::placePopUps() {
    overlayView_->setGeometry(rect());
    confirmationPopUpView_->setGeometry((width() - kConfirmWidth) / 2, (height() - kConfirmHeight) / 2, kConfirmWidth,
                                        kConfirmHeight);
    uninstallPopUpView_->setGeometry((width() - kProgressWidth) / 2, (height() - kProgressHeight) / 2, kProgressWidth,
                                     kProgressHeight);
}

void SettingsViewController::resizeEvent(QResizeEvent* event) {
    ControlScreen::resizeEvent(event);
    placePopUps();
}

}  // namespace kavlo::control
