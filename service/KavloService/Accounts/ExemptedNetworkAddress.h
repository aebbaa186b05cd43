#pragma once

// An IPv4 network (address and mask as unsigned 32-bit values, first octet in the top byte) on
// which a child is not filtered. A plain value: copies are independent.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavlo {

class ExemptedNetworkAddress {
public:
    ExemptedNetworkAddress() = default;
    ExemptedNetworkAddress(std::int64_t address, std::int64_t mask, bool intranetOnly = false)
        : intranetOnly_(intranetOnly), address_(address), mask_(mask) {}

    // Set from dotted text; 0 (unset) when the text is missing or does not give four numbers.
    void setNetworkAddress(std::optional<std::string_view> text);
    void setNetworkMask(std::optional<std::string_view> text);
    // Whether the dotted address lies in this network: false when the address or mask is unset
    // or the text does not give four numbers. The stored address is not masked first, so one
    // with host bits set matches nothing.
    bool includesAddress(std::optional<std::string_view> text) const;

    bool intranetOnly() const { return intranetOnly_; }
    void setIntranetOnly(bool v) { intranetOnly_ = v; }
    std::int64_t address() const { return address_; }
    void setAddress(std::int64_t v) { address_ = v; }
    std::int64_t mask() const { return mask_; }
    void setMask(std::int64_t v) { mask_ = v; }

    // Dotted text as the original read it: four decimal integers ("%d.%d.%d.%d": leading white
    // space and a sign allowed before each, anything after the fourth ignored), combined as
    // (a << 24) | (b << 16) | (c << 8) | d in 32 bits, so a field above 255 spills into its
    // neighbour. None when fewer than four fields read.
    static std::optional<std::uint32_t> parseDotted(std::string_view text);

    friend bool operator==(const ExemptedNetworkAddress&, const ExemptedNetworkAddress&) = default;

private:
    bool intranetOnly_ = false;
    std::int64_t address_ = 0;
    std::int64_t mask_ = 0;
};

}  // namespace kavlo
