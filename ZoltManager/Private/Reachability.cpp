#include "ZoltManager/Private/Reachability.h"

namespace zolt {

bool Reachability::isConnectedToNetwork() const {
    if (!monitor_) return true;
    return monitor_->status() != kavlo::Reachability::kNotReachable;
}

}  // namespace zolt
