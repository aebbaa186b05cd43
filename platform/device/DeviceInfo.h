#pragma once

// What the machine says about itself: platform UUID, serial number, model, operating-system
// version, computer name and the hardware address of a network link. Read from /sys and /etc;
// tests point the sources at fixture files or use FakeDeviceInfo.

#include <memory>
#include <optional>
#include <string>

namespace kavlo {

// Where the system inputs are read from. The defaults are the real system's.
struct DeviceInfoSources {
    std::string dmiDirectory = "/sys/class/dmi/id";  // product_uuid, product_serial, product_name
    std::string netDirectory = "/sys/class/net";     // one folder per link
    std::string machineIdFile = "/etc/machine-id";
    std::string osReleaseFile = "/etc/os-release";
    std::string debianVersionFile = "/etc/debian_version";
    std::string machineInfoFile = "/etc/machine-info";  // PRETTY_HOSTNAME
    std::string hostnameFile = "/proc/sys/kernel/hostname";
};

class DeviceInfo {
public:
    virtual ~DeviceInfo() = default;

    // Upper-case 8-4-4-4-12: the DMI product UUID, else the machine id in that form; none when
    // neither is usable (a nil or all-ones DMI UUID is not an identity).
    virtual std::optional<std::string> platformUUID() const = 0;
    // The DMI serial number; none when absent or a firmware placeholder.
    virtual std::optional<std::string> serialNumber() const = 0;
    // The DMI product name; none when absent or a firmware placeholder.
    virtual std::optional<std::string> model() const = 0;
    // "major.minor.patch" from VERSION_ID, else the Debian version, missing parts as 0.
    virtual std::optional<std::string> osVersion() const = 0;
    // PRETTY_HOSTNAME, else the host name.
    virtual std::string computerName() const = 0;
    // "XX:XX:XX:XX:XX:XX" (upper case) of the named link, or with no name of the lowest-index
    // Ethernet link with a permanent address and a backing device; none when there is no such
    // link (virtual links get new random addresses at every boot, so they never qualify).
    virtual std::optional<std::string> hardwareAddress(const std::optional<std::string>& interfaceName) const = 0;

    // The Linux implementation over `sources`.
    static std::shared_ptr<DeviceInfo> create(DeviceInfoSources sources = {});
};

using DeviceInfoPtr = std::shared_ptr<DeviceInfo>;

}  // namespace kavlo
