// The kernel extension's messages: command blocks (read back from the extension), status records,
// counters and the 16-byte header it writes first on every redirected connection. Never a
// crash; whatever parses re-encodes to a block or record that parses the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/redirect/KernelControl.h"

using namespace kavlo;
using kavlo::kext::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t counter = kext::getU32(data);
    const ByteView bytes(data + 4, size - 4);
    const std::string_view constant = "fuzz-constant-16";

    if (auto block = kext::parseCommandBlock(bytes, constant, counter)) {
        const Data again = kext::commandBlock(block->entries, constant, counter);
        auto reparsed = kext::parseCommandBlock(ByteView(again), constant, counter);
        if (!reparsed || !reparsed->digestValid || reparsed->entries != block->entries) __builtin_trap();
        if (kext::commandDigest(block->entries, constant, counter) != Data(again.begin(), again.begin() + 32))
            __builtin_trap();
    }
    if (auto header = kext::PeerHeader::decode(bytes)) {
        if (header->encode() != Data(bytes.begin(), bytes.end())) __builtin_trap();
    }
    if (auto status = kext::StatusRecord::decode(bytes)) {
        if (status->encode() != Data(bytes.begin(), bytes.end())) __builtin_trap();
        (void)status->versionText();
    }
    if (auto decoded = kext::decodeCounter(bytes)) {
        if (kext::encodeCounter(*decoded) != Data(bytes.begin(), bytes.end())) __builtin_trap();
        if ((kext::nextCounter(*decoded) & 0x80000000u) != 0) __builtin_trap();
    }
    return 0;
}
