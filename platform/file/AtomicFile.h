#pragma once

// Whole-file reads and writes that never follow a symbolic link at the file's own name and never
// leave a half-written file: a write goes to a temporary file in the same folder, is synced, and
// is renamed over the old one, so a crash leaves either the old or the new content.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/Error.h"

namespace kavlo {

class AtomicFile {
public:
    // Replaces `path` with `bytes`, permissions exactly `mode` (the umask does not apply). A
    // symbolic link at `path` is replaced by the file, never written through; a folder that is a
    // symbolic link itself is refused. Errors are in the POSIX domain with the errno as code.
    static OptError write(const std::string& path, std::string_view bytes, mode_t mode = 0600);

    // Reads a regular file of at most `maxBytes` into `out` (left empty on failure). A symbolic
    // link at `path`, a non-regular file or a larger file is refused.
    static OptError read(const std::string& path, std::size_t maxBytes, std::string& out);

    // Test seam: runs after the temporary file is written and synced, before the rename.
    // Returning false stops the write there as a crash would: the temporary file stays, the old
    // content is untouched, and write() reports an error. An empty hook removes it.
    using FaultHook = std::function<bool(const std::string& path, const std::string& tempPath)>;
    static void setFaultHookForTesting(FaultHook hook);
};

}  // namespace kavlo
