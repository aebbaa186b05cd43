#pragma once

// The machine's identity as the maker's service knows it. Five fields are persisted as the
// secure entry "DINFO"; the stored values win over the hardware's, so an identity survives a
// change of board or disk. Every property may be read and set from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/Mutex.h"
#include "platform/device/DeviceInfo.h"

namespace kavlo {

class PersistentData;

class KavloDevice {
public:
    static constexpr const char* kDeviceKey = "DINFO";
    static constexpr const char* kUuidKey = "DID_KEY";
    static constexpr const char* kNameKey = "DNAME_KEY";
    static constexpr const char* kUdidKey = "DUDID_KEY";
    static constexpr const char* kSerialKey = "DSERIALNO_KEY";
    static constexpr const char* kProfileHashKey = "DPROFHASH_KEY";

    // `hashedInterface` names the link whose hardware address is hashed; none: the device
    // layer's own rule. Reads "DINFO" and fills what it lacks from the machine; writes nothing.
    KavloDevice(std::shared_ptr<PersistentData> persistentData, DeviceInfoPtr deviceInfo,
                std::optional<std::string> hashedInterface = std::nullopt);
    KavloDevice(const KavloDevice&) = delete;
    KavloDevice& operator=(const KavloDevice&) = delete;

    // Hands the five persisted fields (absent ones left out) to the store and asks it to write
    // at once.
    void persistData();

    // What the machine says now.
    std::optional<std::string> systemUUID() const;
    std::optional<std::string> deviceSerialNumber() const;
    // "XX:XX:XX:XX:XX:XX" of the hashed interface.
    std::optional<std::string> macAddress() const;
    // MD5String of "Kavlo" + address + "UniqueID"; none without an address, since every such
    // device would otherwise share one value.
    std::optional<std::string> hashedMacAddress() const;
    // The model name, else "Mac".
    std::string deviceType() const;
    // "major.minor.patch", else "10.x".
    std::string deviceOSVersion() const;
    // The computer's name as the system shows it (what `name` goes back to on a reset).
    std::string localizedHostName() const;

    std::string name() const;
    void setName(std::string v);
    // Assigned by the maker's service; absent until a login or registration sets it.
    std::optional<std::string> uuid() const;
    void setUuid(std::optional<std::string> v);
    std::optional<std::string> udid() const;
    void setUdid(std::optional<std::string> v);
    std::optional<std::string> serialNumber() const;
    void setSerialNumber(std::optional<std::string> v);
    std::string profileHash() const;
    void setProfileHash(std::string v);
    std::string hwtype() const;
    void setHwtype(std::string v);
    std::string osversion() const;
    void setOsversion(std::string v);
    std::optional<std::string> ethernetMACHash() const;
    void setEthernetMACHash(std::optional<std::string> v);

    std::shared_ptr<PersistentData> persistentData() const;

private:
    const std::shared_ptr<PersistentData> persistentData_;
    const DeviceInfoPtr deviceInfo_;
    const std::optional<std::string> hashedInterface_;

    // One lock for all fields, so persistData gathers a consistent set.
    mutable Mutex mutex_;
    std::string name_ GUARDED_BY(mutex_);
    std::optional<std::string> uuid_ GUARDED_BY(mutex_);
    std::optional<std::string> udid_ GUARDED_BY(mutex_);
    std::optional<std::string> serialNumber_ GUARDED_BY(mutex_);
    std::string profileHash_ GUARDED_BY(mutex_);
    std::string hwtype_ GUARDED_BY(mutex_) = "Mac";
    std::string osversion_ GUARDED_BY(mutex_) = "10.x";
    std::optional<std::string> ethernetMACHash_ GUARDED_BY(mutex_);
};

}  // namespace kavlo
