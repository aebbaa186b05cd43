#pragma once

// Bounds-checked reader of binary property lists ("bplist00"). Every offset, length and
// reference is checked before use, sizes are computed without overflow, nesting is capped and
// a reference back to an object being decoded (a cycle) is refused. Objects shared by several
// containers are decoded each time they appear, so the output is capped in values and bytes.
//
// UIDs (keyed archives) come out as {"CF$UID": integer}, the form they take in XML plists.
// Sets, fill bytes and unknown markers are refused. Internal to platform/value; callers use
// PropertyList::parseBinary.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/PropertyList.h"

namespace kavlo {

class BinaryPlistReader {
public:
    BinaryPlistReader(std::string_view bytes, const PropertyListLimits& limits);
    PlistResult read();

private:
    bool readTrailer();
    bool decode(std::uint64_t ref, unsigned depth, Value& out);
    bool decodeContainer(std::uint64_t ref, unsigned marker, std::uint64_t pos, unsigned depth, Value& out);
    bool readCount(unsigned marker, std::uint64_t& pos, std::uint64_t& count);
    // Whether `length` bytes from `pos` lie inside the object area (header to offset table).
    bool need(std::uint64_t pos, std::uint64_t length, const char* what);
    bool chargeBytes(std::uint64_t n);
    std::uint64_t bigEndian(std::uint64_t pos, unsigned width) const;
    bool fail(std::string what);

    std::string_view bytes_;
    PropertyListLimits limits_;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t topObject_ = 0;
    std::uint64_t tableOffset_ = 0;
    std::vector<std::uint8_t> onPath_;  // per object: being decoded right now
    std::uint64_t valuesMade_ = 0;
    std::uint64_t bytesMade_ = 0;
    std::string failure_;
};

}  // namespace kavlo
