#include "apps/control/core/ClientControlPort.h"

#include "apps/common/core/OnExecutor.h"

#include "client/UICommandTable.h"
#include "client/UIConnection.h"
#include "client/UIErrors.h"

namespace kavlo::control {

ClientControlPort::ClientControlPort(ui::UIInterfaceOptions options, ExecutorPtr gui)
    : options_(std::move(options)), gui_(std::move(gui)), calls_(DispatchQueue::create("controlCalls")) {}

ClientControlPort::~ClientControlPort() { calls_->shutdown(); }

std::shared_ptr<ui::UIInterface> ClientControlPort::interface() {
    if (!ui_) ui_ = ui::UIInterface::create(options_);
    return ui_;
}

void ClientControlPort::status(std::int64_t uid, StatusCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, uid, done] { interface()->statusWithUID(uid, done); });
}

void ClientControlPort::firstLogin(const std::string& email, const std::string& md5, LoginCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, email, md5, done] {
        interface()->firstLoginWithEmail(
            email, md5,
            [done](std::vector<ui::KavloProfilePtr> profiles, ui::KavloMapping mapping,
                   std::optional<ui::ParentModeRecord> parentMode, std::optional<std::string> thumbnail,
                   std::optional<std::string> name, OptError error) {
                ui::LoginReply reply;
                reply.profiles = std::move(profiles);
                reply.mapping = std::move(mapping);
                reply.parentMode = std::move(parentMode);
                reply.accountThumbnail = std::move(thumbnail);
                reply.accountName = std::move(name);
                done(std::move(reply), std::move(error));
            });
    });
}

void ClientControlPort::migrateLogin(const std::string& email, const std::string& md5, LoginCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, email, md5, done] {
        interface()->migrateLoginWithEmail(email, md5,
                                           [done](std::vector<ui::KavloProfilePtr> profiles, ui::KavloMapping mapping,
                                                  std::optional<ui::ParentModeRecord> parentMode, OptError error) {
                                               ui::LoginReply reply;
                                               reply.profiles = std::move(profiles);
                                               reply.mapping = std::move(mapping);
                                               reply.parentMode = std::move(parentMode);
                                               done(std::move(reply), std::move(error));
                                           });
    });
}

void ClientControlPort::updateMapping(const ui::KavloMapping& mapping, ErrorCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, mapping, done] { interface()->updateMapping(mapping, done); });
}

void ClientControlPort::resetPassword(const std::string& email, ErrorCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, email, done] { interface()->forgotPasswordForEmailID(email, done); });
}

void ClientControlPort::setSwitch(ServiceSwitch which, bool on, ErrorCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, which, on, done] {
        auto ui = interface();
        switch (which) {
            case ServiceSwitch::notifier: ui->setNotifierState(on, done); break;
            case ServiceSwitch::checkUpdates: ui->setAutoUpdateCheckState(on, done); break;
            case ServiceSwitch::downloadUpdates: ui->setAutoUpdateDownloadState(on, done); break;
            case ServiceSwitch::sendDiagnostics: ui->setSendDiagnosticsState(on, done); break;
        }
    });
}

void ClientControlPort::uninstall(ErrorCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, done] { interface()->uninstallKavloWithCompletionHandler(done); });
}

void ClientControlPort::updateCheck(bool download, ErrorCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, download, done] {
        auto connection = interface()->connection();
        if (!connection) {
            done(ui::uiError(ui::uierror::kConnectionClosed));
            return;
        }
        std::optional<Dictionary> params;
        if (download) params = Dictionary{{"download", Value("1")}};
        connection->sendCommand(ui::kUpdateCheckCommand, std::move(params),
                                [done](std::optional<Dictionary>, OptError error) { done(std::move(error)); });
    });
}

void ClientControlPort::enableParentMode(const ParentModeStart& start, ErrorCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, start, done] {
        interface()->enableParentModeTill(Value(Date{start.endDate}), start.parameter, start.durationString,
                                          start.profileId, start.uid, start.uuid, done);
    });
}

void ClientControlPort::stopParentMode(ErrorCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, done] { interface()->stopParentModeWithParameter(std::string("stop"), done); });
}

void ClientControlPort::login(const std::string& email, const std::string& md5, LoginCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, email, md5, done] {
        interface()->loginWithEmail(email, md5,
                                    [done](std::vector<ui::KavloProfilePtr> profiles, ui::KavloMapping mapping,
                                           std::optional<ui::ParentModeRecord> parentMode, OptError error) {
                                        ui::LoginReply reply;
                                        reply.profiles = std::move(profiles);
                                        reply.mapping = std::move(mapping);
                                        reply.parentMode = std::move(parentMode);
                                        done(std::move(reply), std::move(error));
                                    });
    });
}

void ClientControlPort::addChild(const AddChildRequest& child, ReplyCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, child, done] {
        interface()->addChildWithName(Value(child.name), Value(child.age), Value(child.dob), Value(child.filterLevel),
                                      Value(child.timezone), child.imageData, done);
    });
}

}  // namespace kavlo::control
