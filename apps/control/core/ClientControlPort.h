#pragma once

// The ControlPort over the control client: each call is handed to a queue of its own, so the GUI
// thread never waits on the connection's queue, and each completion is brought back to the GUI
// thread's executor (the client's own "main queue" is that executor too). The interface, and with
// it the connection, is made on that queue right before the first call, so the first command goes
// out behind "initialize" as it does when both are made on one thread.

#include <memory>

#include "apps/control/core/ControlPort.h"
#include "platform/dispatch/DispatchQueue.h"

namespace kavlo::control {

class ClientControlPort : public ControlPort {
public:
    ClientControlPort(ui::UIInterfaceOptions options, ExecutorPtr gui);
    ~ClientControlPort() override;

    void status(std::int64_t uid, StatusCompletion completion) override;
    void firstLogin(const std::string& email, const std::string& md5, LoginCompletion completion) override;
    void migrateLogin(const std::string& email, const std::string& md5, LoginCompletion completion) override;
    void updateMapping(const ui::KavloMapping& mapping, ErrorCompletion completion) override;
    void resetPassword(const std::string& email, ErrorCompletion completion) override;
    void setSwitch(ServiceSwitch which, bool on, ErrorCompletion completion) override;
    void uninstall(ErrorCompletion completion) override;
    void updateCheck(bool download, ErrorCompletion completion) override;
    void enableParentMode(const ParentModeStart& start, ErrorCompletion completion) override;
    void stopParentMode(ErrorCompletion completion) override;
    void login(const std::string& email, const std::string& md5, LoginCompletion completion) override;
    void addChild(const AddChildRequest& child, ReplyCompletion completion) override;

private:
    // On the queue only.
    std::shared_ptr<ui::UIInterface> interface();

    const ui::UIInterfaceOptions options_;
    std::shared_ptr<ui::UIInterface> ui_;
    ExecutorPtr gui_;
    DispatchQueuePtr calls_;
};

}  // namespace kavlo::control
