#include "tests/doubles/FakeDeviceInfo.h"

#include <utility>

namespace kavlo {

std::optional<std::string> FakeDeviceInfo::platformUUID() const {
    std::lock_guard lock(mutex_);
    return uuid_;
}

std::optional<std::string> FakeDeviceInfo::serialNumber() const {
    std::lock_guard lock(mutex_);
    return serial_;
}

std::optional<std::string> FakeDeviceInfo::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}

std::optional<std::string> FakeDeviceInfo::osVersion() const {
    std::lock_guard lock(mutex_);
    return osVersion_;
}

std::string FakeDeviceInfo::computerName() const {
    std::lock_guard lock(mutex_);
    return computerName_;
}

std::optional<std::string> FakeDeviceInfo::hardwareAddress(const std::optional<std::string>& interfaceName) const {
    std::lock_guard lock(mutex_);
    queries_.push_back(interfaceName);
    if (!interfaceName) return defaultAddress_;
    auto it = addresses_.find(*interfaceName);
    return it == addresses_.end() ? std::nullopt : it->second;
}

void FakeDeviceInfo::setPlatformUUID(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    uuid_ = std::move(v);
}

void FakeDeviceInfo::setSerialNumber(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    serial_ = std::move(v);
}

void FakeDeviceInfo::setModel(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    model_ = std::move(v);
}

void FakeDeviceInfo::setOsVersion(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    osVersion_ = std::move(v);
}

void FakeDeviceInfo::setComputerName(std::string v) {
    std::lock_guard lock(mutex_);
    computerName_ = std::move(v);
}

void FakeDeviceInfo::setHardwareAddress(const std::string& interfaceName, std::optional<std::string> address) {
    std::lock_guard lock(mutex_);
    addresses_[interfaceName] = std::move(address);
}

void FakeDeviceInfo::setDefaultHardwareAddress(std::optional<std::string> address) {
    std::lock_guard lock(mutex_);
    defaultAddress_ = std::move(address);
}

std::vector<std::optional<std::string>> FakeDeviceInfo::hardwareAddressQueries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

}  // namespace kavlo
