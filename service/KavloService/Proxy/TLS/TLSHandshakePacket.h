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

    // A ClientHello may span several handshake records (and any number of TCP segments): the
    // listener pre-reads the stream's start until the whole handshake message is in, within
    // these bounds, and only then looks for the name.
    static constexpr std::size_t kMaxHelloLength = 16384;  // the handshake message, its header included
    static constexpr std::size_t kMaxHelloRecords = 64;
    static constexpr std::size_t kMaxHelloStream = kMaxHelloLength + kMaxHelloRecords * kRecordHeaderLength;

    enum class HelloState { kNeedMore, kComplete, kRefused };
    struct HelloProgress {
        HelloState state = HelloState::kNeedMore;
        // kNeedMore: the length of stream to pre-read next (always more than was given).
        std::size_t bytesWanted = kRecordHeaderLength;
        // kComplete: the first server name, under the rules of sni(); may be none.
        std::optional<std::string> serverName;
    };
    // Looks at the first bytes of a stream. Refused: a record that is not a handshake record, a
    // handshake message that is not a ClientHello, or one past the bounds.
    static HelloProgress assessClientHello(std::span<const std::uint8_t> stream);

private:
    std::vector<std::uint8_t> packet_;
    std::int64_t bytesExpected_ = 0;
    bool packetComplete_ = false;
};

}  // namespace kavlo
