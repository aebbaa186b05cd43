#pragma once

// The control commands of the older control application as its screens see them. Every
// completion runs on the GUI thread exactly once and no call waits for the connection: the
// program's implementation hands each call to the control client off the GUI thread; tests give
// a fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/control-sorvel/core/SorvelCommands.h"
#include "client/SorvelUIInterface.h"

namespace kavlo::sorvel {

// The flow's own commands beside the screens' (the mapping and the switches).
class SorvelPort : public SorvelCommands {
public:
    using StatusCompletion = std::function<void(std::shared_ptr<ui::sorvel::KavloFilterStatus> status, OptError error)>;
    using LoginCompletion =
        std::function<void(std::vector<ui::KavloProfilePtr> profiles, ui::KavloMapping mapping, OptError error)>;
    using ErrorCompletion = std::function<void(OptError error)>;

    virtual void status(std::int64_t uid, StatusCompletion completion) = 0;
    virtual void login(const std::string& email, const std::string& md5, LoginCompletion completion) = 0;
    virtual void uninstall(ErrorCompletion completion) = 0;
};

}  // namespace kavlo::sorvel
