#pragma once

// The pictures of the parent's account and of the children: downloaded over https only, one at
// a time on a queue of their own (never under the account's lock), each capped in size and
// time, then written atomically into the thumbnails folder. That folder must be a real folder
// owned by the service's user (root); a file name comes from a checked identifier only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Base/HTTPExchange.h"

namespace kavlo {

class KavloThumbnails : public std::enable_shared_from_this<KavloThumbnails> {
public:
    static constexpr const char* kFolder = "/Library/Kavlo/Thumbnails";
    static constexpr const char* kAccountFileName = "user.png";
    static constexpr std::uint64_t kDefaultMaxBytes = 4 * 1024 * 1024;
    static constexpr double kDefaultTimeout = 30;

    struct Options {
        std::string folder;  // kFolder resolved below the root
        HTTPExchangeOptions exchange;
        std::uint64_t maxBytes = kDefaultMaxBytes;
        double timeout = kDefaultTimeout;
        // Plain http addresses are fetched too (the older edition's servers give them).
        bool allowPlainHTTP = false;
    };
    // By key (a profile identifier, or the account's file name): a URL, or a picture's bytes.
    using ByKey = std::map<std::string, std::string>;

    explicit KavloThumbnails(Options options);
    ~KavloThumbnails();
    KavloThumbnails(const KavloThumbnails&) = delete;
    KavloThumbnails& operator=(const KavloThumbnails&) = delete;

    // Downloads every URL; `done` runs once, on the pictures' queue, with the bytes of those that
    // came whole with status 200. A URL that is not https (or http, when allowed) is skipped and
    // logged.
    void download(ByKey urls, std::function<void(ByKey pictures)> done);

    // The folder, made (mode 0755) when missing; none, after logging "Error creating thumbnail
    // directory: ...", when it cannot be made or is not a folder of the service's own user.
    std::optional<std::string> ensureFolder() const;
    // Writes the bytes as `fileName` in the folder, atomically; the file's path, or none.
    std::optional<std::string> store(const std::string& fileName, std::string_view bytes) const;
    // Deletes the file at `path` when it lies in the folder (a path from elsewhere is left alone).
    void remove(const std::string& path) const;
    std::string pathFor(const std::string& fileName) const;

    // A child's picture file name, "<identifier>.png", when the identifier is 1 to 64 letters,
    // digits, '-' or '_'; none otherwise.
    static std::optional<std::string> fileNameForIdentifier(std::string_view identifier);

    const std::string& folder() const { return options_.folder; }
    const DispatchQueuePtr& queue() const { return queue_; }

private:
    void downloadNext(std::shared_ptr<struct ThumbnailBatch> batch);

    const Options options_;
    DispatchQueuePtr queue_;
    std::shared_ptr<HTTPExchange> exchange_;
};

using KavloThumbnailsPtr = std::shared_ptr<KavloThumbnails>;

}  // namespace kavlo
