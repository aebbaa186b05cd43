#include "apps/control/AboutKavloViewController.h"

#include <QtCore/QCoreApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include <chrono>

#include "apps/control/ControlShell.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/ScreenWidgets.h"
#include "apps/control/core/ScreenIds.h"

namespace kavlo::control {

using namespace widgets;

namespace {

double secondsSinceReferenceDate() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - kReferenceDateUnix;
}

QString addressLine(const char* prefix, const std::string& address) {
    return QStringLiteral("%1<span style=\"color:%2\">%3</span>")
        .arg(QString::fromUtf8(prefix).toHtmlEscaped(), apps::cssColour(apps::colours::kAccent),
             QString::fromStdString(address).toHtmlEscaped());
}

}  // namespace

AboutKavloViewController::AboutKavloViewController(ControlShell& shell, bool shouldNotGoToUpdate,
                                                   bool shouldShowSideMenu)
    : ControlScreen(screen::kAboutKavlo, shell), shouldShowSideMenu_(shouldShowSideMenu) {
    AboutDependencies deps;
    deps.control = shell.control();
    deps.app = &shell.state();
    deps.navigator = &shell;
    deps.notifications = shell.notifications();
    deps.ownUid = shell.ownUid();
    deps.now = secondsSinceReferenceDate;
    deps.supportEmail = shell.settings().supportEmail;
    deps.supportSiteURL = shell.settings().supportSiteURL;
    deps.shouldNotGoToUpdate = shouldNotGoToUpdate;
    presenter_ = AboutPresenter::create(std::move(deps), this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(120, 48, 120, 48);
    column->setSpacing(14);
    column->addWidget(label(this, "aboutKavloHeadingLabel", QString::fromUtf8(text::kAboutKavlo),
                            apps::kavloSemiBoldFontForSize20()));
    column->addSpacing(8);
    softwareStatusLabel_ = label(this, "softwareStatusLabel", QString(), apps::kavloRegularFontForSize14());
    column->addWidget(softwareStatusLabel_);
    lastCheckedLabel_ =
        label(this, "lastCheckedLabel", QString(), apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText);
    lastCheckedLabel_->setTextFormat(Qt::RichText);
    column->addWidget(lastCheckedLabel_);
    column->addSpacing(20);
    auto* product = new QHBoxLayout();
    product->setSpacing(6);
    auto* productOf =
        label(this, "productOfLabel", QString::fromUtf8(text::kProductOf), apps::kavloRegularFontForSize14());
    productOf->setWordWrap(false);
    product->addWidget(productOf, 0);
    product->addWidget(label(this, "kavloLabel", QString::fromUtf8(text::kKavlo), apps::kavloBoldFontForSize14()), 1);
    column->addLayout(product);
    column->addWidget(
        label(this, "supportLabel", QString::fromUtf8(text::kSupport), apps::kavloRegularFontForSize14()));
    emailLabel_ = label(this, "emailLabel", QString(), apps::kavloBoldFontForSize14());
    emailLabel_->setTextFormat(Qt::RichText);
    column->addWidget(emailLabel_);
    helpdeskLabel_ = label(this, "helpdeskLabel", QString(), apps::kavloBoldFontForSize14());
    helpdeskLabel_->setTextFormat(Qt::RichText);
    column->addWidget(helpdeskLabel_);
    column->addStretch(1);
    presenter_->viewDidLoad();
}

void AboutKavloViewController::appeared() {
    PrimaryWindowController& window = shell_.window();
    window.unhideBackButton();
    window.unhideHomeToolBarButtons();
    if (shouldShowSideMenu_) handle(NavEvent::goToUser);
}

void AboutKavloViewController::render(const AboutViewState& state) {
    softwareStatusLabel_->setText(QString::fromStdString(state.softwareStatus));
    if (state.lastCheckedRelative) {
        QString html = QString::fromUtf8(text::kLastChecked).toHtmlEscaped();
        if (!state.lastCheckedRelative->empty()) {
            html += QStringLiteral("<span style=\"font-weight:600\">%1</span>")
                        .arg(QString::fromStdString(*state.lastCheckedRelative).toHtmlEscaped());
        }
        lastCheckedLabel_->setText(html);
        lastCheckedLabel_->setAccessibleDescription(QString::fromUtf8(text::kLastChecked) +
                                                    QString::fromStdString(*state.lastCheckedRelative));
    }
    emailLabel_->setText(addressLine(text::kEmailPrefix, state.email));
    helpdeskLabel_->setText(addressLine(text::kHelpdeskPrefix, state.helpdesk));
}

// --- Update --------------------------------------------------------------------------------------

UpdateAvailableViewController::UpdateAvailableViewController(ControlShell& shell, std::string updateVersion,
                                                             std::string updatePath)
    : ControlScreen(screen::kUpdateAvailable, shell) {
    UpdateDependencies deps;
    deps.navigator = &shell;
    deps.helper = shell.helper();
    deps.executor = shell.executor();
    deps.quit = [] { QCoreApplication::quit(); };
    deps.updateVersion = std::move(updateVersion);
    deps.updatePath = std::move(updatePath);
    presenter_ = UpdatePresenter::create(std::move(deps), this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(120, 64, 120, 48);
    column->setSpacing(16);
    column->addWidget(label(this, "updateAvailableHeadingLabel", QString::fromUtf8(text::kUpdateAvailable),
                            apps::kavloSemiBoldFontForSize20()));
    column->addWidget(
        label(this, "wantToInstallLabel", QString::fromUtf8(text::kWantToInstall), apps::kavloRegularFontForSize14()));
    versionInfoLabel_ = label(this, "versionInfoLabel", QString(), apps::kavloBoldFontForSize14());
    column->addWidget(versionInfoLabel_);
    column->addSpacing(12);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(16);
    updateButtonProperty_ = primaryButton(this, "updateButtonProperty", QString::fromUtf8(text::kUpdate));
    notNowButtonProperty_ = secondaryButton(this, "notNowButtonProperty", QString::fromUtf8(text::kNotNow));
    connect(updateButtonProperty_, &QPushButton::clicked, this, [this] { presenter_->updateButtonPressed(); });
    connect(notNowButtonProperty_, &QPushButton::clicked, this, [this] {
        if (menuShown()) closeMenu();
        presenter_->notNowButtonPressed();
    });
    buttons->addWidget(updateButtonProperty_);
    buttons->addWidget(notNowButtonProperty_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    updateMessageLabel_ = label(this, "updateMessageLabel", QString(), apps::kavloRegularFontForSize14());
    column->addWidget(updateMessageLabel_);
    column->addStretch(1);
    presenter_->viewDidLoad();
}

void UpdateAvailableViewController::appeared() {
    PrimaryWindowController& window = shell_.window();
    window.unhideBackButton();
    window.unhideHomeToolBarButtons();
}

void UpdateAvailableViewController::render(const UpdateViewState& state) {
    versionInfoLabel_->setText(QString::fromStdString(state.versionInfo));
    updateButtonProperty_->setEnabled(state.buttonsEnabled);
    notNowButtonProperty_->setEnabled(state.buttonsEnabled);
    updateMessageLabel_->setText(QString::fromStdString(state.message.value_or("")));
    updateMessageLabel_->setVisible(state.message.has_value());
    apps::styleLabel(updateMessageLabel_, state.failed ? apps::colours::kError : apps::colours::kSecondaryText);
}

}  // namespace kavlo::control
