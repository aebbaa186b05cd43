#include "apps/control-sorvel/KavloUIViewController.h"

#include <unistd.h>

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/core/DetachedStart.h"
#include "apps/common/core/LocalUsers.h"
#include "apps/common/core/ProcessHelperRunner.h"
#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"
#include "apps/common/qt/NotificationBridge.h"
#include "apps/common/qt/QtMainExecutor.h"
#include "apps/common/qt/ScreenHost.h"
#include "apps/common/qt/Style.h"
#include "apps/common/qt/TestHook.h"
#include "apps/control-sorvel/LoginViewController.h"
#include "apps/control-sorvel/OptForMigrationViewController.h"
#include "apps/control-sorvel/RegistrationViewController.h"
#include "apps/control-sorvel/SorvelWidgets.h"
#include "apps/control-sorvel/core/ClientSorvelPort.h"
#include "platform/accounts/LocalAccounts.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/tls/SystemTrust.h"

namespace kavlo::sorvel {

namespace {

constexpr const char* kRootLabel = "com.kavlo.service";
// Until the account strip and the settings page are plugged in.
constexpr const char* kSettingsScreen = "SettingsViewController";

QWidget* placeholder(const char* identifier, const QString& title) {
    auto* screen = new QWidget;
    screen->setObjectName(QString::fromLatin1(identifier));
    screen->setAutoFillBackground(true);
    QPalette p = screen->palette();
    p.setColor(QPalette::Window, Qt::white);
    screen->setPalette(p);
    auto* column = new QVBoxLayout(screen);
    column->addStretch(1);
    auto* label = new QLabel(title, screen);
    label->setObjectName(QStringLiteral("placeholderTitle"));
    label->setFont(apps::kavloSemiBoldFontForSize20());
    label->setAlignment(Qt::AlignCenter);
    apps::styleLabel(label, apps::colours::kText);
    column->addWidget(label);
    column->addStretch(2);
    return screen;
}

}  // namespace

KavloUIViewController::KavloUIViewController(const Deployment& deployment, ui::sorvel::LoginArguments args)
    : deployment_(deployment), settings_(apps::AppSettings::fromDeployment(deployment)), args_(std::move(args)) {
    setObjectName(QStringLiteral("KavloUIViewController"));
    setWindowTitle(QStringLiteral("Kavlo For Mac"));
    setFixedSize(kWidth, kHeaderHeight + kContentHeight);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);

    titleView_ = named(new QWidget(this), "titleView");
    titleView_->setGeometry(0, 0, kWidth, kHeaderHeight);
    apps::styleBox(titleView_, colour::kHeader, 0);
    titleButton_ = named(new QPushButton(titleView_), "titleButton");
    titleButton_->setIcon(apps::kavloIcon(QStringLiteral("iconBack.svg")));
    titleButton_->setIconSize(QSize(20, 20));
    titleButton_->setFlat(true);
    titleButton_->setGeometry(16, 28, 28, 28);
    titleText_ = named(new QLabel(titleView_), "titleText");
    titleText_->setFont(apps::kavloSemiBoldFontForSize20());
    apps::styleLabel(titleText_, apps::colours::kText);
    subTitleText_ = named(new QLabel(titleView_), "subTitleText");
    subTitleText_->setFont(apps::kavloRegularFontForSize12());
    apps::styleLabel(subTitleText_, apps::colours::kSecondaryText);
    titleLogo_ = named(new QLabel(titleView_), "titleLogo");
    titleLogo_->setPixmap(apps::kavloPixmap(QStringLiteral("kavloMark.svg"), QSize(40, 40)));
    titleLogo_->setGeometry((kWidth - 40) / 2, 20, 40, 40);
    settingsButton_ = named(new QPushButton(titleView_), "settingsButton");
    settingsButton_->setIcon(apps::kavloIcon(QStringLiteral("iconSettings.svg")));
    settingsButton_->setIconSize(QSize(22, 22));
    settingsButton_->setFlat(true);
    settingsButton_->setGeometry(kWidth - 60, 14, 32, 32);
    settingsLabel_ = named(new QLabel(QStringLiteral("Settings"), titleView_), "settingsLabel");
    settingsLabel_->setFont(apps::kavloRegularFontForSize11());
    settingsLabel_->setAlignment(Qt::AlignCenter);
    settingsLabel_->setGeometry(kWidth - 80, 48, 72, 18);
    apps::styleLabel(settingsLabel_, apps::colours::kSecondaryText);

    contentView_ = new apps::ScreenHost(this);
    contentView_->setObjectName(QStringLiteral("contentView"));
    contentView_->setGeometry(0, kHeaderHeight, kWidth, kContentHeight);

    QObject::connect(titleButton_, &QPushButton::clicked, this, [this] { flow_->titleButtonPressed(); });
    QObject::connect(settingsButton_, &QPushButton::clicked, this, [this] { flow_->settingsButtonPressed(); });
}

KavloUIViewController::~KavloUIViewController() {
    hook_.reset();
    if (flow_) {
        flow_->screenChanged = nullptr;
        flow_->headerChanged = nullptr;
    }
}

QString KavloUIViewController::screenIdentifier() const { return contentView_->currentIdentifier(); }

std::vector<ui::SystemUser> KavloUIViewController::loadSystemUserInfo() const {
    if (!accounts_) return {};
    return apps::listSystemUsers(*accounts_).value_or(std::vector<ui::SystemUser>{});
}

void KavloUIViewController::checkForCertificateTrust() {
    // Only the root the service itself installed is trusted, by the helper, never a file the
    // application hands in.
    if (SystemTrust(deployment_).findRoot(kRootLabel)) return;
    log::info("Certificate not present in Keychian!");
    helper_->run(apps::HelperAction::trustRoot, {}, executor_, {}, [](OptError error) {
        if (error) log::warn("the service's root was not trusted: ", error->localizedDescription());
    });
}

void KavloUIViewController::start() {
    executor_ = std::make_shared<apps::QtMainExecutor>();
    DistributedNotificationCenter::Options busOptions;
    busOptions.busAddress = settings_.busAddress;
    center_ = std::make_shared<DistributedNotificationCenter>(busOptions);
    bridge_ = std::make_unique<apps::NotificationBridge>(center_, executor_);
    helper_ = std::make_shared<apps::ProcessHelperRunner>(
        apps::HelperRunnerOptions::fromSettings(settings_.adminHelper, settings_.adminRunner));
    accounts_ = LocalAccounts::create(LocalAccountsSources::fromDeployment(deployment_));

    ui::UIInterfaceOptions options;
    options.host = settings_.controlHost;
    options.port = settings_.controlPort;
    options.connection.hashPlaceholder = settings_.hashPlaceholder;
    options.connection.mainQueue = executor_;

    FlowDependencies deps;
    deps.port = std::make_shared<ClientSorvelPort>(options, executor_);
    deps.notifications = bridge_.get();
    deps.helper = helper_;
    deps.executor = executor_;
    // The real user: the reply then carries that account's "filter" part.
    deps.ownUid = static_cast<std::int64_t>(::getuid());
    deps.args = args_;
    deps.checkForCertificateTrust = [this] { checkForCertificateTrust(); };
    deps.start = apps::startDetached;
    deps.newerApplication = deployment_.controlApplication();
    deps.quit = [] { QApplication::quit(); };
    deps.registrationBarWidth = RegistrationViewController::kBarWidth;
    flow_ = KavloUIPresenter::create(std::move(deps));
    flow_->screenChanged = [this] { showScreen(); };
    flow_->headerChanged = [this] { renderHeader(); };

    hook_ = apps::TestHook::fromEnvironment(this, [this] { return screenIdentifier(); });
    flow_->start();
    show();
}

void KavloUIViewController::renderHeader() {
    const HeaderState& h = flow_->header();
    titleView_->setVisible(h.rowVisible);
    titleButton_->setVisible(h.backVisible);
    titleText_->setText(QString::fromStdString(h.title.value_or("")));
    titleText_->setVisible(h.title.has_value());
    subTitleText_->setText(QString::fromStdString(h.subtitle.value_or("")));
    subTitleText_->setVisible(h.subtitle.has_value());
    settingsButton_->setVisible(h.settingsVisible);
    settingsLabel_->setVisible(h.settingsVisible);
    titleLogo_->setVisible(h.logoVisible);
    // With the back button shown the texts make room for it.
    const int x = h.backVisible ? 56 : (h.textAtLeft ? 20 : 60);
    titleText_->setGeometry(x, 14, kWidth - x - 100, 30);
    subTitleText_->setGeometry(x, 44, kWidth - x - 100, 20);
}

QWidget* KavloUIViewController::makeScreen() {
    const std::string& id = flow_->screen();
    if (id == screen::kLogin && flow_->loginVC()) {
        return new LoginViewController(flow_->loginVC());
    }
    if (id == screen::kRegistration && flow_->registrationVC()) {
        return new RegistrationViewController(flow_->registrationVC());
    }
    if (id == screen::kOptForMigration && flow_->optForMigrationVC()) {
        return new OptForMigrationViewController(flow_->optForMigrationVC());
    }
    // Plug-in point of the account strip (and its chooser) and of the settings page.
    if (flow_->settingsOpen()) return placeholder(kSettingsScreen, QStringLiteral("Settings"));
    return placeholder(screen::kUserSelect, QStringLiteral("Accounts of this Mac"));
}

void KavloUIViewController::showScreen() {
    QWidget* screen = makeScreen();
    // Over the whole window while the header row is hidden.
    if (flow_->header().rowVisible) {
        contentView_->setGeometry(0, kHeaderHeight, kWidth, kContentHeight);
    } else {
        contentView_->setGeometry(0, 0, kWidth, kHeaderHeight + kContentHeight);
    }
    contentView_->install(screen);
}

}  // namespace kavlo::sorvel
