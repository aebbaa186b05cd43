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
#include "apps/control-sorvel/MappingScreen.h"
#include "apps/control-sorvel/OptForMigrationViewController.h"
#include "apps/control-sorvel/ProfileChooserView.h"
#include "apps/control-sorvel/RegistrationViewController.h"
#include "apps/control-sorvel/SettingsPageView.h"
#include "apps/control-sorvel/SorvelWidgets.h"
#include "apps/control-sorvel/core/ClientSorvelPort.h"
#include "platform/accounts/LocalAccounts.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/tls/SystemTrust.h"

namespace kavlo::sorvel {

namespace {

constexpr const char* kRootLabel = "com.kavlo.service";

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

    QObject::connect(titleButton_, &QPushButton::clicked, this, [this] {
        // The chooser over the strip is cancelled first.
        if (mappingScreen_ && mappingScreen_->backPressed()) return;
        flow_->titleButtonPressed();
    });
    QObject::connect(settingsButton_, &QPushButton::clicked, this, [this] { flow_->settingsButtonPressed(); });
}

KavloUIViewController::~KavloUIViewController() {
    hook_.reset();
    if (flow_) {
        flow_->screenChanged = nullptr;
        flow_->headerChanged = nullptr;
    }
}

QString KavloUIViewController::screenIdentifier() const {
    if (mappingScreen_ && contentView_->current() == mappingScreen_.data()) {
        return QString::fromLatin1(mappingScreen_->chooser() ? "KavloProfileSelectViewController"
                                                             : screen::kUserSelect);
    }
    return contentView_->currentIdentifier();
}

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
    if (flow_->settingsOpen()) return makeSettingsPage();
    return makeMappingScreen();
}

QWidget* KavloUIViewController::makeMappingScreen() {
    // A new sign-in brings new profiles: the strip starts again.
    if (!mappingPresenter_ || mappingPresenter_->kavloProfiles() != flow_->kavloProfiles()) {
        MappingDependencies deps;
        deps.commands = flow_->port();
        deps.accounts = accounts_;
        mappingPresenter_ = MappingPresenter::create(std::move(deps), flow_->kavloProfiles(), flow_->mapping());
        mappingPresenter_->loadSystemUserInfo();
    }
    auto* screen = new MappingScreen(mappingPresenter_);
    std::weak_ptr<KavloUIPresenter> flow = flow_;
    screen->onHeaderChanged = [flow](const HeaderRow& row) {
        if (auto f = flow.lock()) f->applyHeader(row);
    };
    screen->onSaved = [flow](const ui::KavloMapping& mapping) {
        if (auto f = flow.lock()) f->mapping() = mapping;
    };
    screen->onSessionExpired = [this, flow] {
        mappingPresenter_.reset();
        if (auto f = flow.lock()) f->sessionExpired();
    };
    mappingScreen_ = screen;
    return screen;
}

QWidget* KavloUIViewController::makeSettingsPage() {
    SwitchStates switches{};
    if (const auto& s = flow_->status()) {
        switches = {s->notifierEnabled, s->checkUpdatesEnabled, s->downloadUpdatesEnabled, s->sendDiagnosticsEnabled,
                    s->stagingServerEnabled};
    }
    auto page = SettingsPagePresenter::create(flow_->port(), switches);
    std::weak_ptr<KavloUIPresenter> flow = flow_;
    std::weak_ptr<SettingsPagePresenter> weakPage = page;
    page->onSwitchSaved = [flow](SorvelSwitch which, bool on) {
        if (auto f = flow.lock()) f->switchSaved(which, on);
    };
    page->onSessionExpired = [this, flow] {
        mappingPresenter_.reset();
        if (auto f = flow.lock()) f->sessionExpired();
    };
    page->onUninstallRequested = [flow, weakPage] {
        auto f = flow.lock();
        if (!f) return;
        UninstallObserver observer;
        observer.started = [weakPage] {
            if (auto p = weakPage.lock()) p->uninstallStarted();
        };
        observer.progress = [weakPage](int step) {
            if (auto p = weakPage.lock()) p->uninstallProgress(step);
        };
        observer.failed = [weakPage](const std::string&) {
            if (auto p = weakPage.lock()) p->uninstallFailed();
        };
        observer.done = [weakPage] {
            if (auto p = weakPage.lock()) p->uninstallDone();
        };
        f->didPressUninstall(std::move(observer));
    };
    page->onQuit = [] { QApplication::quit(); };
    auto* view = new SettingsViewController(page);
    view->onClosed = [flow] {
        if (auto f = flow.lock()) f->doneWithSettings();
    };
    flow_->applyHeader(settingsHeader());
    mappingScreen_ = nullptr;
    return view;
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
