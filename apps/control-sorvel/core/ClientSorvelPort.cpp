#include "apps/control-sorvel/core/ClientSorvelPort.h"

#include "apps/common/core/OnExecutor.h"

namespace kavlo::sorvel {

ClientSorvelPort::ClientSorvelPort(ui::UIInterfaceOptions options, ExecutorPtr gui)
    : options_(std::move(options)), gui_(std::move(gui)), calls_(DispatchQueue::create("sorvelControlCalls")) {}

ClientSorvelPort::~ClientSorvelPort() { calls_->shutdown(); }

std::shared_ptr<ui::sorvel::UIInterface> ClientSorvelPort::interface() {
    if (!ui_) ui_ = ui::sorvel::UIInterface::create(options_);
    return ui_;
}

void ClientSorvelPort::status(std::int64_t uid, StatusCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, uid, done] { interface()->statusWithUID(uid, done); });
}

void ClientSorvelPort::login(const std::string& email, const std::string& md5, LoginCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, email, md5, done] { interface()->loginWithEmail(email, md5, done); });
}

void ClientSorvelPort::map(const ui::KavloMapping& mapping, CommandDone completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, mapping, done] { interface()->updateMapping(mapping, done); });
}

void ClientSorvelPort::setSwitch(Setter setter, bool on, CommandDone completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, setter, on, done] { (interface().get()->*setter)(on, done); });
}

void ClientSorvelPort::setNotifierState(bool show, CommandDone done) {
    setSwitch(&ui::sorvel::UIInterface::setNotifierState, show, std::move(done));
}
void ClientSorvelPort::setAutoUpdateCheckState(bool enabled, CommandDone done) {
    setSwitch(&ui::sorvel::UIInterface::setAutoUpdateCheckState, enabled, std::move(done));
}
void ClientSorvelPort::setAutoUpdateDownloadState(bool enabled, CommandDone done) {
    setSwitch(&ui::sorvel::UIInterface::setAutoUpdateDownloadState, enabled, std::move(done));
}
void ClientSorvelPort::setSendDiagnosticsState(bool send, CommandDone done) {
    setSwitch(&ui::sorvel::UIInterface::setSendDiagnosticsState, send, std::move(done));
}
void ClientSorvelPort::setStagingState(bool enabled, CommandDone done) {
    setSwitch(&ui::sorvel::UIInterface::setStagingState, enabled, std::move(done));
}

void ClientSorvelPort::uninstall(ErrorCompletion completion) {
    auto done = apps::onExecutor(gui_, std::move(completion));
    calls_->post([this, done] { interface()->uninstallKavloWithCompletionHandler(done); });
}

}  // namespace kavlo::sorvel
