// ClientHello parser: never a crash or a read past the record, and collecting the bytes in
// pieces finds what one whole append finds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "service/KavloService/Proxy/TLS/TLSHandshakePacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kavlo::TLSHandshakePacket;

    const auto direct = TLSHandshakePacket::serverNameInRecord(std::span<const std::uint8_t>(data, size));

    TLSHandshakePacket whole;
    whole.appendBytes(data, size);
    if (whole.packet().size() > static_cast<std::size_t>(TLSHandshakePacket::kMaxRecordLength)) __builtin_trap();
    if (whole.isCompleteRecord() !=
        (whole.bytesExpected() != 0 && size >= static_cast<std::size_t>(whole.bytesExpected()))) {
        __builtin_trap();
    }
    const auto name = whole.sni();
    if (whole.isCompleteRecord() && name != direct) __builtin_trap();
    if (name && (name->empty() || name->find('\0') != std::string::npos)) __builtin_trap();

    // Reassembly over the stream: more is only ever asked past what is there, within the bound.
    const auto progress = TLSHandshakePacket::assessClientHello(std::span<const std::uint8_t>(data, size));
    if (progress.state == TLSHandshakePacket::HelloState::kNeedMore &&
        (progress.bytesWanted <= size || progress.bytesWanted > TLSHandshakePacket::kMaxHelloStream)) {
        __builtin_trap();
    }
    if (progress.serverName && progress.serverName->empty()) __builtin_trap();

    // The same bytes in pieces whose sizes come from the bytes themselves.
    TLSHandshakePacket pieces;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = std::min<std::size_t>(size - at, 1 + data[at] % 7);
        pieces.appendBytes(data + at, n);
        at += n;
    }
    if (pieces.packet() != whole.packet() || pieces.bytesExpected() != whole.bytesExpected() ||
        pieces.isCompleteRecord() != whole.isCompleteRecord() || pieces.sni() != name) {
        __builtin_trap();
    }
    return 0;
}
