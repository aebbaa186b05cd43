#pragma once

// AtomicFile's rules for a file too large to hold in memory: the bytes are streamed to a
// temporary file in the target's folder, then `commit` syncs it and renames it over the target,
// so the name shows either the old content or the whole new one. A writer dropped without a
// commit removes its temporary file.
//
// The temporary file is ".NAME.tmp-RANDOM", made with O_EXCL and O_NOFOLLOW in a folder opened
// with O_NOFOLLOW; the final mode is exactly `mode`. One owner at a time; no locking.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/Error.h"
#include "platform/file/UniqueFd.h"

namespace kavlo {

class AtomicFileWriter {
public:
    // A writer for `path`, or null with `error` set (POSIX domain, errno as code).
    static std::unique_ptr<AtomicFileWriter> create(const std::string& path, mode_t mode, OptError* error);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    OptError append(std::string_view bytes);
    // Sync, close, rename over the target, sync the folder. After an error the temporary file
    // is gone and the target untouched (unless only the folder sync failed).
    OptError commit();
    // The same, with `beforeRename` run once the temporary file is synced and closed. Returning
    // false stops there as a crash would: the temporary file stays, the target is untouched, and
    // commit fails with EINTR (AtomicFile's test seam).
    using BeforeRename = std::function<bool(const std::string& tempPath)>;
    OptError commit(const BeforeRename& beforeRename);
    // Removes the temporary file; the target is untouched.
    void discard();

    const std::string& path() const { return path_; }
    // The temporary file, empty once committed or discarded.
    std::string tempPath() const;
    std::uint64_t bytesWritten() const { return written_; }

private:
    AtomicFileWriter() = default;
    Error fail(int err, const std::string& what);

    std::string path_;
    std::string folder_;
    std::string name_;
    std::string tempName_;
    UniqueFd dir_;
    UniqueFd file_;
    mode_t mode_ = 0600;
    std::uint64_t written_ = 0;
    bool open_ = false;
};

}  // namespace kavlo
