#include "service/KavloService/Accounts/KavloThumbnails.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/URL.h"
#include "platform/file/AtomicFile.h"
#include "platform/log/Log.h"

namespace kavlo {

struct ThumbnailBatch {
    std::vector<std::pair<std::string, std::string>> pending;  // key, URL
    std::size_t next = 0;
    KavloThumbnails::ByKey pictures;
    std::function<void(KavloThumbnails::ByKey)> done;
};

KavloThumbnails::KavloThumbnails(Options options)
    : options_(std::move(options)), queue_(DispatchQueue::create("thumbnailQueue")) {
    exchange_ = HTTPExchange::create(queue_, options_.exchange);
}

KavloThumbnails::~KavloThumbnails() {
    exchange_.reset();
    queue_->shutdown();
}

void KavloThumbnails::download(ByKey urls, std::function<void(ByKey)> done) {
    auto batch = std::make_shared<ThumbnailBatch>();
    batch->done = std::move(done);
    for (auto& [key, url] : urls) batch->pending.emplace_back(key, std::move(url));
    queue_->post([weak = weak_from_this(), batch] {
        if (auto self = weak.lock()) self->downloadNext(batch);
    });
}

void KavloThumbnails::downloadNext(std::shared_ptr<ThumbnailBatch> batch) {
    while (batch->next < batch->pending.size()) {
        const auto& [key, text] = batch->pending[batch->next++];
        auto url = URL::parse(text);
        const bool schemeAllowed =
            url && (url->scheme() == "https" || (options_.allowPlainHTTP && url->scheme() == "http"));
        if (!schemeAllowed || HTTPExchange::checkURL(url)) {
            log::info("KavloThumbnails: a picture address that is not ",
                      options_.allowPlainHTTP ? "https or http" : "https", " is skipped");
            continue;
        }
        HTTPExchangeRequest request = HTTPExchangeRequest::get(*url, "image/*");
        request.sink = HTTPBodySink::memory(options_.maxBytes);
        request.timeout = options_.timeout;
        const std::string pictureKey = key;
        exchange_->send(std::move(request), [weak = weak_from_this(), batch, pictureKey](HTTPExchangeResult result) {
            auto self = weak.lock();
            if (!self) return;
            if (result.error) {
                log::info("KavloThumbnails: picture download failed: ", result.error->localizedDescription());
            } else if (!result.response || result.response->statusCode() != 200 || result.body.empty()) {
                log::info("KavloThumbnails: picture download answered ",
                          result.response ? result.response->statusCode() : 0);
            } else {
                batch->pictures[pictureKey] = std::move(result.body);
            }
            self->downloadNext(batch);
        });
        return;
    }
    if (batch->done) {
        auto done = std::move(batch->done);
        done(std::move(batch->pictures));
    }
}

std::optional<std::string> KavloThumbnails::ensureFolder() const {
    std::error_code ec;
    const std::filesystem::path folder(options_.folder);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            log::info("Error creating thumbnail directory: ", std::strerror(errno));
            return std::nullopt;
        }
        if (::lstat(folder.c_str(), &st) != 0) {
            log::info("Error creating thumbnail directory: ", std::strerror(errno));
            return std::nullopt;
        }
    }
    // Pictures are written by root: a folder another user owns or may write to (or a link to
    // one) could point the writes elsewhere.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        log::info("Error creating thumbnail directory: ", options_.folder, " is not a folder of the service's own");
        return std::nullopt;
    }
    return options_.folder;
}

std::string KavloThumbnails::pathFor(const std::string& fileName) const {
    return (std::filesystem::path(options_.folder) / fileName).string();
}

std::optional<std::string> KavloThumbnails::store(const std::string& fileName, std::string_view bytes) const {
    if (!ensureFolder()) return std::nullopt;
    const std::string path = pathFor(fileName);
    if (OptError error = AtomicFile::write(path, bytes, 0644)) {
        log::info("KavloThumbnails: writing a picture failed: ", error->localizedDescription());
        return std::nullopt;
    }
    return path;
}

void KavloThumbnails::remove(const std::string& path) const {
    const std::filesystem::path p(path);
    if (p.parent_path() != std::filesystem::path(options_.folder)) {
        log::info("KavloThumbnails: a picture path outside the thumbnails folder is left alone");
        return;
    }
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        log::info("KavloThumbnails: deleting a picture failed: ", std::strerror(errno));
    }
}

std::optional<std::string> KavloThumbnails::fileNameForIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 64) return std::nullopt;
    for (char c : identifier) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return std::nullopt;
    }
    std::string name(identifier);
    name.append(".png");
    return name;
}

}  // namespace kavlo
