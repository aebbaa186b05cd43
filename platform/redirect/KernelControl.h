#pragma once

// The kernel-extension control socket. The redirecting kernel extension does not exist on
// Linux; its control socket is stood in for by a Unix-domain SOCK_SEQPACKET socket (path from
// KAVLO_KEXT_SOCKET) whose peer answers the same exchanges: resolve a control name to an id,
// connect to it, read and write socket options at the system-control level, and the two
// extension-management steps "is it loaded" and "load it".
//
// The byte formats the extension defines (command block, digest, counter, status record, peer
// header) are fixed here too, so the client and the test peer share one definition. All
// integers are little-endian.
//
// Every call blocks (bounded by the time-out): run it on a queue of its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Value.h"

namespace kavlo {

class Deployment;

inline constexpr const char* kKernelControlErrorDomain = "KavloKernelControlErrorDomain";

namespace kext {

using ByteView = std::span<const std::uint8_t>;

inline constexpr int kControlLevel = 2;  // SYSPROTO_CONTROL
// Socket options.
inline constexpr int kOptionCounter = 0;             // read: 4-byte counter
inline constexpr int kOptionStatus = 1;              // read: 12-byte status record
inline constexpr int kOptionInterceptUsers = 2;      // write: command block
inline constexpr int kOptionExemptPIDs = 4;          // write: command block
inline constexpr int kOptionExemptDestinations = 5;  // write: command block

inline constexpr std::size_t kDigestLength = 32;
inline constexpr std::size_t kEntryLength = 12;
inline constexpr std::size_t kTerminatorLength = 12;
inline constexpr std::size_t kConstantLength = 20;
inline constexpr std::size_t kControlNameLength = 96;
inline constexpr std::size_t kStatusRecordLength = 12;
inline constexpr std::size_t kPeerHeaderLength = 16;
inline constexpr std::uint32_t kPeerHeaderMagic = 0x10112012;

// One entry of a command block: user id / process id / IPv4 address (first octet in the top
// byte), port asked for, listener port (-1 in exempt lists).
struct Entry {
    std::int32_t first = 0;
    std::int32_t second = -1;
    std::int32_t third = -1;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// The counter that follows `counter`: one more with the top bit cleared.
inline std::uint32_t nextCounter(std::uint32_t counter) { return (counter + 1) & 0x7fffffffu; }

// SHA-256 over the entry bytes up to (not including) the first entry whose first number is -1,
// then the constant's bytes, then the 4 bytes of the counter.
Data commandDigest(const std::vector<Entry>& entries, std::string_view constant, std::uint32_t counter);
// 32-byte digest, 12 bytes per entry, then the terminator (-1 and 8 zero bytes): 44 + 12n bytes.
Data commandBlock(const std::vector<Entry>& entries, std::string_view constant, std::uint32_t counter);

// A block taken apart: its entries (up to the terminator) and whether its digest is right for
// this constant and counter. None when the bytes are not a block (length, terminator).
struct ParsedBlock {
    std::vector<Entry> entries;
    bool digestValid = false;
};
std::optional<ParsedBlock> parseCommandBlock(ByteView block, std::string_view constant, std::uint32_t counter);

struct StatusRecord {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    // "%d.%d.%d"
    std::string versionText() const;
    Data encode() const;
    static std::optional<StatusRecord> decode(ByteView bytes);  // exactly 12 bytes
};

// What the extension writes first on every connection it redirects.
struct PeerHeader {
    std::int32_t pid = 0;
    std::uint32_t magic = kPeerHeaderMagic;
    std::int32_t uid = 0;
    std::uint32_t destination = 0;  // IPv4, first octet in the top byte
    Data encode() const;
    // Exactly 16 bytes; the magic is taken as it stands (the reader checks it).
    static std::optional<PeerHeader> decode(ByteView bytes);
};

Data encodeCounter(std::uint32_t counter);
std::optional<std::uint32_t> decodeCounter(ByteView bytes);  // exactly 4 bytes

// The socket stand-in's own framing (one request and one reply per SOCK_SEQPACKET message):
// request = u32 operation, then its fields; reply = i32 status (0, or an errno value; for
// kLoad the loader's exit status), then the answer's bytes.
enum Operation : std::uint32_t {
    kOpControlInfo = 1,  // name[96]                           -> u32 control id
    kOpConnect = 2,      // u32 control id, u32 unit           -> nothing
    kOpGetOption = 3,    // i32 level, i32 option, u32 length  -> the option's bytes
    kOpSetOption = 4,    // i32 level, i32 option, bytes       -> nothing
    kOpIsLoaded = 5,     // the extension's path               -> the paths of it that are loaded, one a line
    kOpLoad = 6,         // the extension's path               -> nothing (status: the exit status)
};
inline constexpr std::size_t kMaxMessage = 1 << 20;

void putU32(Data& out, std::uint32_t v);
std::uint32_t getU32(const std::uint8_t* p);

}  // namespace kext

struct KernelControlOptions {
    // The control socket's stand-in (setting KAVLO_KEXT_SOCKET).
    std::string socketPath = "/run/kavlo/kext-control.sock";
    // Bound on each exchange with the peer.
    double timeoutSeconds = 5;
};

class KernelControl {
public:
    enum ErrorCode : std::int64_t {
        kSocketFailed = 1,   // the socket could not be made or reach its peer
        kResolveFailed = 2,  // the control name is unknown
        kConnectFailed = 3,
        kOptionFailed = 4,  // the peer refused the option (errno in the message)
        kNotConnected = 5,
        kBadReply = 6,  // no reply in time, or one of the wrong form
        kInvalidArgument = 7,
    };

    explicit KernelControl(KernelControlOptions options = {});
    static KernelControlOptions optionsFrom(const Deployment& deployment);
    ~KernelControl();
    KernelControl(const KernelControl&) = delete;
    KernelControl& operator=(const KernelControl&) = delete;

    // Makes the socket (closing one still open).
    OptError open();
    // The control id for a name of at most 96 bytes.
    std::optional<std::uint32_t> controlId(std::string_view name, OptError* error = nullptr);
    OptError connect(std::uint32_t controlId, std::uint32_t unit = 0);
    // open + controlId + connect.
    OptError connectByName(std::string_view name);
    // The socket's pending error: none while the connection is usable; an error once the peer
    // has gone (hung up) or the socket is broken.
    OptError pendingError() const;
    OptError getOption(int option, std::size_t length, Data& out);
    OptError setOption(int option, kext::ByteView payload);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    bool isConnected() const { return fd_ >= 0 && connected_; }

    // Whether the extension at `path` is loaded; none with `error` when the peer could not be
    // asked (absent counts as not loaded for the caller to decide). Each call uses a
    // connection of its own.
    std::optional<bool> isLoaded(std::string_view path, OptError* error = nullptr) const;
    // Loads it: the loader's exit status (0 loaded, 27 refused by the user's policy, anything
    // else failed); -1 when the peer could not be asked.
    int load(std::string_view path) const;

    const KernelControlOptions& options() const { return options_; }

private:
    int makeSocket(OptError* error) const;
    // One request, one reply on `fd`: the reply's status and bytes, or an error.
    OptError exchange(int fd, const Data& request, std::int32_t& status, Data& reply) const;

    KernelControlOptions options_;
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace kavlo
