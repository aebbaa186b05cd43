#include "apps/common/qt/Thumbnails.h"

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRunnable>
#include <QtCore/QSaveFile>
#include <QtCore/QThreadPool>
#include <QtGui/QImageReader>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslConfiguration>

#include <memory>

#include "apps/common/core/AppSettings.h"
#include "apps/common/core/TileStrip.h"
#include "platform/log/Log.h"

namespace kavlo::apps {

namespace {

constexpr int kMaxSide = 4096;

ThumbnailLoader::Options& configured() {
    static ThumbnailLoader::Options options;
    return options;
}

QImage decode(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > kMaxSide || size.height() > kMaxSide)) return {};
    QImage image = reader.read();
    if (image.isNull() || image.width() > kMaxSide || image.height() > kMaxSide) return {};
    return image;
}

}  // namespace

ThumbnailLoader::Options ThumbnailLoader::optionsFrom(const AppSettings& settings) {
    Options o;
    o.serviceFolder = QString::fromStdString(settings.thumbnailsFolder);
    o.cacheFolder = QString::fromStdString(settings.thumbnailCache);
    o.allowHttp = settings.allowHttpThumbnails;
    o.maxBytes = static_cast<qint64>(settings.maxThumbnailBytes);
    if (settings.caFile) o.caFile = QString::fromStdString(*settings.caFile);
    return o;
}

void ThumbnailLoader::configure(const Options& options) { configured() = options; }

ThumbnailLoader& ThumbnailLoader::instance() {
    static ThumbnailLoader* loader = new ThumbnailLoader(configured());
    return *loader;
}

ThumbnailLoader::ThumbnailLoader(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), network_(new QNetworkAccessManager(this)) {}

ThumbnailLoader::~ThumbnailLoader() = default;

std::optional<std::string> ThumbnailLoader::pictureFileFor(const ui::KavloProfile& profile) const {
    if (profile.thumbnail && !profile.thumbnail->empty() &&
        QFileInfo(QString::fromStdString(*profile.thumbnail)).isFile())
        return profile.thumbnail;
    if (auto name = thumbnailFileName(profile.identifier)) {
        for (const QString& folder : {options_.serviceFolder, options_.cacheFolder}) {
            if (folder.isEmpty()) continue;
            const QString path = folder + QLatin1Char('/') + QString::fromStdString(*name);
            if (QFileInfo(path).isFile()) return path.toStdString();
        }
    }
    return std::nullopt;
}

QImage ThumbnailLoader::readPicture(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 16 * 1024 * 1024) return {};
    return decode(file.readAll());
}

void ThumbnailLoader::fetch(const ui::KavloProfilePtr& profile, const std::string& url, QObject* receiver,
                            std::function<void(const QImage&)> done) {
    QPointer<QObject> guard(receiver);
    ++pending_;
    QPointer<ThumbnailLoader> self(this);
    auto finish = [self, guard, done](const QImage& image) {
        if (self) --self->pending_;
        if (guard) done(image);
    };
    if (!profile || !pictureDownloadAllowed(url, options_.allowHttp)) {
        log::info("ThumbnailLoader: a picture address that is not fetched");
        QMetaObject::invokeMethod(
            this, [finish] { finish(QImage()); }, Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request{QUrl(QString::fromStdString(url))};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setTransferTimeout(options_.timeoutMs);
    if (!options_.caFile.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(options_.caFile);
        request.setSslConfiguration(tls);
    }
    QNetworkReply* reply = network_->get(request);
    const bool allowHttp = options_.allowHttp;
    const qint64 maxBytes = options_.maxBytes;
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, allowHttp](const QUrl& to) {
        if (pictureDownloadAllowed(to.toString().toStdString(), allowHttp)) emit reply->redirectAllowed();
        else reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxBytes](qint64 received, qint64 total) {
        if (received > maxBytes || total > maxBytes) reply->abort();
    });
    const QString cacheFolder = options_.cacheFolder;
    QObject::connect(reply, &QNetworkReply::finished, this, [reply, profile, finish, maxBytes, cacheFolder] {
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) {
            log::info("ThumbnailLoader: a picture could not be fetched (", reply->errorString().toStdString(), ")");
            return finish(QImage());
        }
        const QByteArray bytes = reply->read(maxBytes + 1);
        if (bytes.size() > maxBytes) return finish(QImage());
        std::optional<std::string> name = thumbnailFileName(profile->identifier);
        const QString path = (name && !cacheFolder.isEmpty())
                                 ? cacheFolder + QLatin1Char('/') + QString::fromStdString(*name)
                                 : QString();
        // The worker touches only its own copies; the result goes back through the application
        // object, which outlives every screen, and the completion checks its receiver there.
        QThreadPool::globalInstance()->start([bytes, path, profile, finish = std::move(finish)]() mutable {
            QImage image = decode(bytes);
            bool kept = false;
            if (!image.isNull() && !path.isEmpty() && QDir().mkpath(QFileInfo(path).path())) {
                QSaveFile out(path);
                kept = out.open(QIODevice::WriteOnly) && image.save(&out, "PNG") && out.commit();
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [image = std::move(image), path, kept, profile, finish = std::move(finish)] {
                    if (kept) profile->thumbnail = path.toStdString();
                    finish(image);
                },
                Qt::QueuedConnection);
        });
    });
}

}  // namespace kavlo::apps
