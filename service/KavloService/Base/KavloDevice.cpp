#include "service/KavloService/Base/KavloDevice.h"

#include <utility>

#include "common/KavloDigest.h"
#include "platform/base/Value.h"
#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"
#include "service/KavloService/Base/PersistentData.h"

namespace kavlo {

namespace {

// A stored field: a non-empty string, else absent (an empty identifier identifies nothing).
std::optional<std::string> storedText(const Dictionary& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    const std::string* s = it->second.asString();
    if (!s || s->empty()) return std::nullopt;
    return *s;
}

void putIfPresent(Dictionary& d, const char* key, const std::optional<std::string>& v) {
    if (v && !v->empty()) d[key] = Value(*v);
}

}  // namespace

KavloDevice::KavloDevice(std::shared_ptr<PersistentData> persistentData, DeviceInfoPtr deviceInfo,
                         std::optional<std::string> hashedInterface)
    : persistentData_(std::move(persistentData)),
      deviceInfo_(deviceInfo ? std::move(deviceInfo) : DeviceInfo::create()),
      hashedInterface_(std::move(hashedInterface)) {
    std::string type = deviceType();
    std::string version = deviceOSVersion();
    std::optional<std::string> macHash = hashedMacAddress();

    std::optional<Dictionary> stored;
    if (persistentData_) stored = persistentData_->secureDictionaryForKey(kDeviceKey);
    std::optional<std::string> name, uuid, udid, serial, profileHash;
    if (stored) {
        name = storedText(*stored, kNameKey);
        uuid = storedText(*stored, kUuidKey);
        serial = storedText(*stored, kSerialKey);
        udid = storedText(*stored, kUdidKey);
        profileHash = storedText(*stored, kProfileHashKey);
    }
    if (!udid) udid = systemUUID();
    if (!name) name = localizedHostName();
    if (!serial) serial = deviceSerialNumber();
    if (!profileHash) profileHash = crypto::Uuid::random().toString(crypto::HexCase::Upper);

    {
        MutexLock lock(mutex_);
        hwtype_ = std::move(type);
        osversion_ = std::move(version);
        ethernetMACHash_ = std::move(macHash);
        name_ = std::move(*name);
        uuid_ = std::move(uuid);
        udid_ = std::move(udid);
        serialNumber_ = std::move(serial);
        profileHash_ = std::move(*profileHash);
    }

    log::info("KavloDevice: ", this->hwtype(), " ", this->osversion(), ", ",
              this->uuid() ? "registered" : "not registered", this->udid() ? "" : ", no hardware identifier",
              this->serialNumber() ? "" : ", no serial number", this->ethernetMACHash() ? "" : ", no hashed address");
}

void KavloDevice::persistData() {
    Dictionary d;
    {
        MutexLock lock(mutex_);
        putIfPresent(d, kUuidKey, uuid_);
        putIfPresent(d, kNameKey, name_);
        putIfPresent(d, kUdidKey, udid_);
        putIfPresent(d, kSerialKey, serialNumber_);
        putIfPresent(d, kProfileHashKey, profileHash_);
    }
    if (!persistentData_) return;
    persistentData_->updateSecureDictionary(d, kDeviceKey);
    persistentData_->persist();
}

std::optional<std::string> KavloDevice::systemUUID() const { return deviceInfo_->platformUUID(); }

std::optional<std::string> KavloDevice::deviceSerialNumber() const { return deviceInfo_->serialNumber(); }

std::optional<std::string> KavloDevice::macAddress() const { return deviceInfo_->hardwareAddress(hashedInterface_); }

std::optional<std::string> KavloDevice::hashedMacAddress() const {
    auto address = macAddress();
    if (!address) return std::nullopt;
    return MD5String("Kavlo" + *address + "UniqueID");
}

std::string KavloDevice::deviceType() const {
    auto model = deviceInfo_->model();
    return model && !model->empty() ? *model : std::string("Mac");
}

std::string KavloDevice::deviceOSVersion() const {
    auto version = deviceInfo_->osVersion();
    return version && !version->empty() ? *version : std::string("10.x");
}

std::string KavloDevice::localizedHostName() const { return deviceInfo_->computerName(); }

std::string KavloDevice::name() const {
    MutexLock lock(mutex_);
    return name_;
}

void KavloDevice::setName(std::string v) {
    MutexLock lock(mutex_);
    name_ = std::move(v);
}

std::optional<std::string> KavloDevice::uuid() const {
    MutexLock lock(mutex_);
    return uuid_;
}

void KavloDevice::setUuid(std::optional<std::string> v) {
    MutexLock lock(mutex_);
    uuid_ = std::move(v);
}

std::optional<std::string> KavloDevice::udid() const {
    MutexLock lock(mutex_);
    return udid_;
}

void KavloDevice::setUdid(std::optional<std::string> v) {
    MutexLock lock(mutex_);
    udid_ = std::move(v);
}

std::optional<std::string> KavloDevice::serialNumber() const {
    MutexLock lock(mutex_);
    return serialNumber_;
}

void KavloDevice::setSerialNumber(std::optional<std::string> v) {
    MutexLock lock(mutex_);
    serialNumber_ = std::move(v);
}

std::string KavloDevice::profileHash() const {
    MutexLock lock(mutex_);
    return profileHash_;
}

void KavloDevice::setProfileHash(std::string v) {
    MutexLock lock(mutex_);
    profileHash_ = std::move(v);
}

std::string KavloDevice::hwtype() const {
    MutexLock lock(mutex_);
    return hwtype_;
}

void KavloDevice::setHwtype(std::string v) {
    MutexLock lock(mutex_);
    hwtype_ = std::move(v);
}

std::string KavloDevice::osversion() const {
    MutexLock lock(mutex_);
    return osversion_;
}

void KavloDevice::setOsversion(std::string v) {
    MutexLock lock(mutex_);
    osversion_ = std::move(v);
}

std::optional<std::string> KavloDevice::ethernetMACHash() const {
    MutexLock lock(mutex_);
    return ethernetMACHash_;
}

void KavloDevice::setEthernetMACHash(std::optional<std::string> v) {
    MutexLock lock(mutex_);
    ethernetMACHash_ = std::move(v);
}

std::shared_ptr<PersistentData> KavloDevice::persistentData() const { return persistentData_; }

}  // namespace kavlo
