#pragma once

// The first TLS record a client sends on the TLS listener, collected as it arrives, and the
// server name of the ClientHello inside it. The bytes come from any local program, so every
// read is bounded by the record: a length that points past it gives no name, never a read
// beyond it. Needs nothing but the standard library (the fuzz build compiles it on its own).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo {

class TLSHandshakePacket {
public:
    static constexpr std::size_t kRecordHeaderLength = 5;
    // A header plus the largest length its 2-byte field can give.
    static constexpr std::int64_t kMaxRecordLength = 5 + 0xFFFF;

    TLSHandshakePacket() = default;

    // Adds bytes of the stream. Ignored once the record is complete; bytes past the record's
    // end are not kept, so the buffer never holds more than one record.
    void appendBytes(const std::uint8_t* bytes, std::size_t length);
    void appendBytes(std::string_view bytes) {
        appendBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }

    bool isCompleteRecord() const { return packetComplete_; }
    // The first server name of the ClientHello's server_name extension, as UTF-8 text up to
    // any zero byte; none while the record is incomplete, when it holds no such name, when a
    // length is inconsistent, or when the name is empty or not valid UTF-8.
    std::optional<std::string> sni() const;

    const std::vector<std::uint8_t>& packet() const { return packet_; }
    // 5 plus the record length once the header is in, else 0.
    std::int64_t bytesExpected() const { return bytesExpected_; }
    bool packetComplete() const { return packetComplete_; }

    // The walk itself, over exactly one record (header first). Reads nothing outside `record`.
    static std::optional<std::string> serverNameInRecord(std::span<const std::uint8_t> record);

private:
    std::vector<std::uint8_t> packet_;
    std::int64_t bytesExpected_ = 0;
    bool packetComplete_ = false;
};

}  // namespace kavlo
