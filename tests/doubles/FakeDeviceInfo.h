#pragma once

// A DeviceInfo whose answers a test sets. Safe to read from any thread while a test changes it.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/DeviceInfo.h"

namespace kavlo {

class FakeDeviceInfo final : public DeviceInfo {
public:
    std::optional<std::string> platformUUID() const override;
    std::optional<std::string> serialNumber() const override;
    std::optional<std::string> model() const override;
    std::optional<std::string> osVersion() const override;
    std::string computerName() const override;
    // The named link's address from setHardwareAddress, or with no name the default one.
    std::optional<std::string> hardwareAddress(const std::optional<std::string>& interfaceName) const override;

    void setPlatformUUID(std::optional<std::string> v);
    void setSerialNumber(std::optional<std::string> v);
    void setModel(std::optional<std::string> v);
    void setOsVersion(std::optional<std::string> v);
    void setComputerName(std::string v);
    void setHardwareAddress(const std::string& interfaceName, std::optional<std::string> address);
    void setDefaultHardwareAddress(std::optional<std::string> address);

    // The interface names asked for, in order (nullopt: the default rule).
    std::vector<std::optional<std::string>> hardwareAddressQueries() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> uuid_;
    std::optional<std::string> serial_;
    std::optional<std::string> model_;
    std::optional<std::string> osVersion_;
    std::string computerName_ = "Test Computer";
    std::map<std::string, std::optional<std::string>> addresses_;
    std::optional<std::string> defaultAddress_;
    mutable std::vector<std::optional<std::string>> queries_;
};

}  // namespace kavlo
