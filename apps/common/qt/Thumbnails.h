#pragma once

// Child pictures for the tile strips. A picture already on disk (the profile's own file, the
// service's copy named after the profile, or this user's cached copy) is used at once; otherwise
// it is fetched: https only (http when the setting allows it, redirects held to the same rule),
// at most the size setting, with a time-out, and decoded as an image before anything keeps it.
// Decoding and the cache write run on a worker; the profile's `thumbnail` and the caller's
// completion are set on the GUI thread, and only while the caller's object still lives, so a
// slow or failing server never blocks or outlives a screen. A profile whose identifier is not
// fit for a file name gets its picture shown but never stored.

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtGui/QImage>

#include <functional>
#include <optional>
#include <string>

#include "client/KavloProfile.h"

class QNetworkAccessManager;

namespace kavlo::apps {

struct AppSettings;

class ThumbnailLoader : public QObject {
public:
    struct Options {
        QString serviceFolder;  // the service's pictures (read only)
        QString cacheFolder;    // this user's kept pictures; empty: none kept
        bool allowHttp = false;
        qint64 maxBytes = 2 * 1024 * 1024;
        QString caFile;  // extra trust anchors, PEM
        int timeoutMs = 20000;
    };

    // The one loader of the program, made on first use from `configure`'s options.
    static ThumbnailLoader& instance();
    static void configure(const Options& options);
    static Options optionsFrom(const AppSettings& settings);

    explicit ThumbnailLoader(Options options, QObject* parent = nullptr);
    ~ThumbnailLoader() override;

    // The first existing picture file of the profile, none when there is none.
    std::optional<std::string> pictureFileFor(const ui::KavloProfile& profile) const;
    // Reads a picture file; a null image when it is missing or not an image.
    static QImage readPicture(const QString& path);

    // Fetches `url` for `profile`; `done` gets the image (null when the fetch, the size or the
    // decoding failed) on the GUI thread, unless `receiver` is gone by then.
    void fetch(const ui::KavloProfilePtr& profile, const std::string& url, QObject* receiver,
               std::function<void(const QImage&)> done);

    const Options& options() const { return options_; }
    // Fetches whose completion has not run yet.
    int pending() const { return pending_; }

private:
    Options options_;
    QNetworkAccessManager* network_ = nullptr;
    int pending_ = 0;
};

}  // namespace kavlo::apps
