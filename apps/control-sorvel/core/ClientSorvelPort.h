#pragma once

// The SorvelPort over the older typed interface: each call goes to a queue of its own (the
// interface, and with it the connection, is made there before the first call, so the first
// "status" goes out behind "initialize"), and each completion comes back on the GUI executor.

#include <memory>

#include "apps/control-sorvel/core/SorvelPort.h"
#include "platform/dispatch/DispatchQueue.h"

namespace kavlo::sorvel {

class ClientSorvelPort : public SorvelPort {
public:
    ClientSorvelPort(ui::UIInterfaceOptions options, ExecutorPtr gui);
    ~ClientSorvelPort() override;

    void status(std::int64_t uid, StatusCompletion completion) override;
    void login(const std::string& email, const std::string& md5, LoginCompletion completion) override;
    void map(const ui::KavloMapping& mapping, CommandDone done) override;
    void setNotifierState(bool show, CommandDone done) override;
    void setAutoUpdateCheckState(bool enabled, CommandDone done) override;
    void setAutoUpdateDownloadState(bool enabled, CommandDone done) override;
    void setSendDiagnosticsState(bool send, CommandDone done) override;
    void setStagingState(bool enabled, CommandDone done) override;
    void uninstall(ErrorCompletion completion) override;

private:
    using Setter = void (ui::sorvel::UIInterface::*)(bool, ui::sorvel::UIInterface::ErrorCompletion);
    void setSwitch(Setter setter, bool on, CommandDone done);
    // On the queue only.
    std::shared_ptr<ui::sorvel::UIInterface> interface();

    const ui::UIInterfaceOptions options_;
    std::shared_ptr<ui::sorvel::UIInterface> ui_;
    ExecutorPtr gui_;
    DispatchQueuePtr calls_;
};

}  // namespace kavlo::sorvel
