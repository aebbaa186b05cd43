#pragma once

// The older control application's window and delegate: the one control interface, the bus
// bridge, the helper runner, the header row over the content area, and the screens the flow
// controller asks for: the account strip (with the chooser over it) keeps its presenter, and so
// where it stood, until the next sign-in; the settings page is made anew each time it opens.

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>
#include <memory>

#include "apps/common/core/AppSettings.h"
#include "apps/control-sorvel/core/KavloUIPresenter.h"
#include "client/SystemUser.h"
#include "platform/deployment/Deployment.h"

class QLabel;
class QPushButton;

namespace kavlo {
class DistributedNotificationCenter;
class LocalAccounts;
}  // namespace kavlo

namespace kavlo::apps {
class NotificationBridge;
class QtMainExecutor;
class ScreenHost;
class TestHook;
}  // namespace kavlo::apps

namespace kavlo::sorvel {

class MappingPresenter;
class MappingScreen;

class KavloUIViewController : public QWidget {
public:
    static constexpr int kWidth = 700;
    static constexpr int kHeaderHeight = 80;
    static constexpr int kContentHeight = 440;

    KavloUIViewController(const Deployment& deployment, ui::sorvel::LoginArguments args);
    ~KavloUIViewController() override;

    void start();
    KavloUIPresenter& flow() { return *flow_; }
    // The current screen's identifier (the settings page's over the strip).
    QString screenIdentifier() const;
    // The computer's accounts as the account strip lists them, in the files' order; empty when
    // the listing failed.
    std::vector<ui::SystemUser> loadSystemUserInfo() const;

private:
    void renderHeader();
    void showScreen();
    QWidget* makeScreen();
    QWidget* makeMappingScreen();
    QWidget* makeSettingsPage();
    void checkForCertificateTrust();

    Deployment deployment_;
    apps::AppSettings settings_;
    ui::sorvel::LoginArguments args_;
    std::shared_ptr<apps::QtMainExecutor> executor_;
    std::shared_ptr<DistributedNotificationCenter> center_;
    std::unique_ptr<apps::NotificationBridge> bridge_;
    std::shared_ptr<apps::HelperRunner> helper_;
    std::shared_ptr<LocalAccounts> accounts_;
    std::shared_ptr<KavloUIPresenter> flow_;
    std::unique_ptr<apps::TestHook> hook_;
    std::shared_ptr<MappingPresenter> mappingPresenter_;
    QPointer<MappingScreen> mappingScreen_;

    QWidget* titleView_;
    QPushButton* titleButton_;
    QLabel* titleText_;
    QLabel* subTitleText_;
    QLabel* titleLogo_;
    QPushButton* settingsButton_;
    QLabel* settingsLabel_;
    apps::ScreenHost* contentView_;
};

}  // namespace kavlo::sorvel
