#include "platform/value/BinaryPlistReader.h"

#include <cstring>
#include <limits>
#include <utility>

namespace kavlo {

namespace {

constexpr std::size_t kTrailerSize = 32;
constexpr std::size_t kHeaderSize = 8;
constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool validWidth(unsigned w) { return w == 1 || w == 2 || w == 4 || w == 8; }

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

BinaryPlistReader::BinaryPlistReader(std::string_view bytes, const PropertyListLimits& limits)
    : bytes_(bytes), limits_(limits) {}

bool BinaryPlistReader::fail(std::string what) {
    if (failure_.empty()) failure_ = std::move(what);
    return false;
}

std::uint64_t BinaryPlistReader::bigEndian(std::uint64_t pos, unsigned width) const {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes_[pos + i]);
    return v;
}

bool BinaryPlistReader::need(std::uint64_t pos, std::uint64_t length, const char* what) {
    // Objects live between the header and the offset table; pos is never past the table.
    if (pos > tableOffset_ || length > tableOffset_ - pos)
        return fail(std::string(what) + " runs past the object area");
    return true;
}

bool BinaryPlistReader::chargeBytes(std::uint64_t n) {
    if (n > limits_.maxValueBytes || bytesMade_ > limits_.maxValueBytes - n)
        return fail("strings and data exceed " + std::to_string(limits_.maxValueBytes) + " bytes");
    bytesMade_ += n;
    return true;
}

bool BinaryPlistReader::readTrailer() {
    const std::size_t size = bytes_.size();
    const std::uint64_t t = size - kTrailerSize;
    offsetSize_ = static_cast<unsigned char>(bytes_[t + 6]);
    refSize_ = static_cast<unsigned char>(bytes_[t + 7]);
    objectCount_ = bigEndian(t + 8, 8);
    topObject_ = bigEndian(t + 16, 8);
    tableOffset_ = bigEndian(t + 24, 8);
    if (!validWidth(offsetSize_)) return fail("offset size " + std::to_string(offsetSize_) + " is invalid");
    if (!validWidth(refSize_)) return fail("reference size " + std::to_string(refSize_) + " is invalid");
    if (objectCount_ == 0) return fail("it has no objects");
    if (objectCount_ > limits_.maxObjects)
        return fail("it has more than " + std::to_string(limits_.maxObjects) + " objects");
    if (topObject_ >= objectCount_) return fail("the top object is out of range");
    if (tableOffset_ <= kHeaderSize || tableOffset_ > t) return fail("the offset table is out of range");
    if (objectCount_ > (t - tableOffset_) / offsetSize_) return fail("the offset table runs past the trailer");
    for (std::uint64_t i = 0; i < objectCount_; ++i) {
        const std::uint64_t off = bigEndian(tableOffset_ + i * offsetSize_, offsetSize_);
        if (off < kHeaderSize || off >= tableOffset_)
            return fail("object " + std::to_string(i) + " has an offset out of range");
    }
    onPath_.assign(objectCount_, 0);
    return true;
}

bool BinaryPlistReader::readCount(unsigned marker, std::uint64_t& pos, std::uint64_t& count) {
    const unsigned low = marker & 0x0F;
    if (low != 0x0F) {
        count = low;
        return true;
    }
    if (!need(pos, 1, "a length")) return false;
    const unsigned intMarker = static_cast<unsigned char>(bytes_[pos]);
    if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return fail("a length is not an integer");
    const unsigned width = 1u << (intMarker & 0x0F);
    ++pos;
    if (!need(pos, width, "a length")) return false;
    count = bigEndian(pos, width);
    if (width == 8 && count > kInt64Max) return fail("a length is negative");
    pos += width;
    return true;
}

bool BinaryPlistReader::decode(std::uint64_t ref, unsigned depth, Value& out) {
    if (ref >= objectCount_) return fail("a reference is out of range");
    if (++valuesMade_ > limits_.maxObjects)
        return fail("it expands to more than " + std::to_string(limits_.maxObjects) + " values");
    std::uint64_t pos = bigEndian(tableOffset_ + ref * offsetSize_, offsetSize_);
    const unsigned marker = static_cast<unsigned char>(bytes_[pos]);
    ++pos;
    const unsigned low = marker & 0x0F;
    switch (marker >> 4) {
        case 0x0:
            if (marker == 0x00) out = Value();
            else if (marker == 0x08) out = Value(false);
            else if (marker == 0x09) out = Value(true);
            else return fail("marker " + std::to_string(marker) + " is unknown");
            return true;
        case 0x1: {
            if (low > 4) return fail("an integer has an invalid size");
            const unsigned width = 1u << low;
            if (!need(pos, width, "an integer")) return false;
            if (width <= 4) {
                out = Value(static_cast<std::int64_t>(bigEndian(pos, width)));
            } else if (width == 8) {
                out = Value(static_cast<std::int64_t>(bigEndian(pos, 8)));
            } else {
                // 128-bit: taken only when the high half is the sign extension of the low one.
                const std::uint64_t high = bigEndian(pos, 8), lowHalf = bigEndian(pos + 8, 8);
                const bool fits = (high == 0 && lowHalf <= kInt64Max) ||
                                  (high == std::numeric_limits<std::uint64_t>::max() && lowHalf > kInt64Max);
                if (!fits) return fail("an integer does not fit 64 bits");
                out = Value(static_cast<std::int64_t>(lowHalf));
            }
            return true;
        }
        case 0x2: {
            if (low == 2) {
                if (!need(pos, 4, "a real")) return false;
                const auto bits = static_cast<std::uint32_t>(bigEndian(pos, 4));
                float f;
                std::memcpy(&f, &bits, sizeof f);
                out = Value(static_cast<double>(f));
            } else if (low == 3) {
                if (!need(pos, 8, "a real")) return false;
                const std::uint64_t bits = bigEndian(pos, 8);
                double d;
                std::memcpy(&d, &bits, sizeof d);
                out = Value(d);
            } else {
                return fail("a real has an invalid size");
            }
            return true;
        }
        case 0x3: {
            if (marker != 0x33) return fail("a date has an invalid size");
            if (!need(pos, 8, "a date")) return false;
            const std::uint64_t bits = bigEndian(pos, 8);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            out = Value(Date{d});
            return true;
        }
        case 0x4: {
            std::uint64_t n;
            if (!readCount(marker, pos, n) || !need(pos, n, "data") || !chargeBytes(n)) return false;
            const auto* p = reinterpret_cast<const std::uint8_t*>(bytes_.data() + pos);
            out = Value(Data(p, p + n));
            return true;
        }
        case 0x5: {
            std::uint64_t n;
            if (!readCount(marker, pos, n) || !need(pos, n, "a string") || !chargeBytes(n)) return false;
            std::string_view s = bytes_.substr(pos, n);
            for (char c : s)
                if (static_cast<unsigned char>(c) > 0x7F) return fail("an ASCII string has a byte above 127");
            out = Value(std::string(s));
            return true;
        }
        case 0x6: {
            std::uint64_t units;
            if (!readCount(marker, pos, units)) return false;
            if (units > (tableOffset_ - pos) / 2) return fail("a string runs past the object area");
            std::string s;
            s.reserve(units);
            for (std::uint64_t i = 0; i < units; ++i) {
                std::uint32_t u = static_cast<std::uint32_t>(bigEndian(pos + 2 * i, 2));
                if (u >= 0xDC00 && u <= 0xDFFF) return fail("a string has an unpaired surrogate");
                if (u >= 0xD800 && u <= 0xDBFF) {
                    const std::uint32_t next =
                        i + 1 < units ? static_cast<std::uint32_t>(bigEndian(pos + 2 * (i + 1), 2)) : 0;
                    if (next < 0xDC00 || next > 0xDFFF) return fail("a string has an unpaired surrogate");
                    u = 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
                    ++i;
                }
                appendUtf8(s, u);
            }
            if (!chargeBytes(s.size())) return false;
            out = Value(std::move(s));
            return true;
        }
        case 0x8: {
            const unsigned width = low + 1;
            if (!need(pos, width, "a UID")) return false;
            for (unsigned i = 0; i + 8 < width; ++i)
                if (bytes_[pos + i] != 0) return fail("a UID does not fit 63 bits");
            const unsigned tail = width > 8 ? 8 : width;
            const std::uint64_t uid = bigEndian(pos + (width - tail), tail);
            if (uid > kInt64Max) return fail("a UID does not fit 63 bits");
            Dictionary d;
            d.emplace("CF$UID", Value(static_cast<std::int64_t>(uid)));
            out = Value(std::move(d));
            return true;
        }
        case 0xA:
        case 0xD: return decodeContainer(ref, marker, pos, depth, out);
        default: return fail("marker " + std::to_string(marker) + " is unknown or unsupported");
    }
}

bool BinaryPlistReader::decodeContainer(std::uint64_t ref, unsigned marker, std::uint64_t pos, unsigned depth,
                                        Value& out) {
    if (depth >= limits_.maxDepth) return fail("it nests deeper than " + std::to_string(limits_.maxDepth) + " levels");
    if (onPath_[ref]) return fail("object " + std::to_string(ref) + " contains itself (a cycle)");
    const bool isDict = (marker >> 4) == 0xD;
    std::uint64_t count;
    if (!readCount(marker, pos, count)) return false;
    const std::uint64_t perEntry = isDict ? 2u * refSize_ : refSize_;
    if (pos > tableOffset_ || count > (tableOffset_ - pos) / perEntry)
        return fail(isDict ? "a dictionary runs past the object area" : "an array runs past the object area");
    if (count > limits_.maxObjects - valuesMade_)
        return fail("it expands to more than " + std::to_string(limits_.maxObjects) + " values");

    onPath_[ref] = 1;
    bool ok = true;
    if (isDict) {
        Dictionary d;
        for (std::uint64_t i = 0; ok && i < count; ++i) {
            Value key, value;
            ok = decode(bigEndian(pos + i * refSize_, refSize_), depth + 1, key) &&
                 decode(bigEndian(pos + (count + i) * refSize_, refSize_), depth + 1, value);
            if (!ok) break;
            auto* k = key.asString();
            if (!k) {
                ok = fail("a dictionary key is not a string");
                break;
            }
            d.insert_or_assign(*k, std::move(value));
        }
        if (ok) out = Value(std::move(d));
    } else {
        Array a;
        a.reserve(count);
        for (std::uint64_t i = 0; ok && i < count; ++i) {
            Value item;
            ok = decode(bigEndian(pos + i * refSize_, refSize_), depth + 1, item);
            if (ok) a.push_back(std::move(item));
        }
        if (ok) out = Value(std::move(a));
    }
    onPath_[ref] = 0;
    return ok;
}

PlistResult BinaryPlistReader::read() {
    PlistResult result;
    bool ok;
    if (bytes_.size() > limits_.maxBytes) {
        ok = fail("it is larger than " + std::to_string(limits_.maxBytes) + " bytes");
    } else if (bytes_.size() < kHeaderSize + 2 + kTrailerSize || bytes_.substr(0, kHeaderSize) != "bplist00") {
        ok = fail("it is not a binary property list or is truncated");
    } else {
        ok = readTrailer() && decode(topObject_, 0, result.value);
    }
    if (!ok) {
        result.value = Value();
        result.error = Error::make(kPropertyListErrorDomain, kPropertyListReadCorruptError,
                                   "The binary property list couldn\u2019t be read: " + failure_ + ".");
    }
    return result;
}

}  // namespace kavlo
