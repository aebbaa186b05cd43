#include "apps/control-sorvel/MappingStrip.h"

#include <QtWidgets/QGraphicsEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

#include <cmath>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"
#include "apps/common/qt/Style.h"
#include "apps/common/qt/Thumbnails.h"

static void initSorvelScreenImages() { Q_INIT_RESOURCE(sorvel_screens_images); }

namespace kavlo::sorvel {

namespace {

QString id(const char* prefix, int i) { return QString::fromLatin1(prefix) + QString::number(i); }

QLabel* rowLabel(QWidget* parent, const QString& name, const QString& text, const QFont& font,
                 const apps::RGBColour& colour) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setAccessibleName(name);
    l->setFont(font);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    apps::styleLabel(l, colour);
    return l;
}

QImage accountPicture(const ui::SystemUser& user) {
    if (user.picturePath) {
        QImage image = apps::ThumbnailLoader::readPicture(QString::fromStdString(*user.picturePath));
        if (!image.isNull()) return image;
    }
    return apps::kavloPixmap(QStringLiteral("icn_profile.png"), QSize(160, 160)).toImage();
}

}  // namespace

QRect qtRect(const Frame& f, double parentHeight) {
    return QRect(static_cast<int>(std::lround(f.x)), static_cast<int>(std::lround(parentHeight - f.y - f.height)),
                 static_cast<int>(std::lround(f.width)), static_cast<int>(std::lround(f.height)));
}

void loadSorvelScreenImages() {
    static const bool loaded = (initSorvelScreenImages(), true);
    (void)loaded;
}

UserSelectViewController::UserSelectViewController(std::shared_ptr<MappingPresenter> presenter, QWidget* parent)
    : apps::TileStripBase(kTileWidth, kTileHeight, true, true, parent), presenter_(std::move(presenter)) {
    loadSorvelScreenImages();
    setObjectName(QStringLiteral("UserSelectViewController"));
    onTileClicked = [this](int i) { clicked(i); };
    QObject::connect(leftScrollButton(), &QToolButton::clicked, this,
                     [this] { scrollTiles(apps::kPageTiles, apps::kTowardsFirst); });
    QObject::connect(rightScrollButton(), &QToolButton::clicked, this,
                     [this] { scrollTiles(apps::kPageTiles, apps::kTowardsLast); });
    resetUserList();
}

void UserSelectViewController::resetUserList() {
    const auto& users = presenter_->systemUsers();
    pictures_.clear();
    const auto tiles = resetTiles(users.size(), "accountTile");
    const QFont nameFont = apps::kavloFont(apps::FontFace::bold, 16);
    const QFont kindFont = apps::kavloFont(apps::FontFace::regular, 14);
    const QFont profileFont = apps::kavloFont(apps::FontFace::bold, 15);
    for (std::size_t n = 0; n < tiles.size(); ++n) {
        const int i = static_cast<int>(n);
        QWidget* tile = tiles[n];
        const TileModel model = tileFor(users[n]);
        if (model.profileName) {
            const QString text = QString::fromStdString(*model.profileName);
            auto* label = rowLabel(tile, id("profileNameLabel", i), QString(), profileFont, kProfileNameColour);
            const QFontMetricsF metrics(profileFont);
            const Frame f = profileNameFrame(metrics.horizontalAdvance(text), metrics.height());
            label->setText(metrics.elidedText(text, Qt::ElideMiddle, kProfileNameMaxWidth));
            label->setToolTip(text);
            label->setGeometry(qtRect(f, kTileHeight));
            auto* icon = new QLabel(tile);
            icon->setObjectName(id("filterIcon", i));
            const Frame iconFrame = filterIconFrame(f);
            icon->setPixmap(
                apps::kavloPixmap(QStringLiteral("icn_kavlo_filter.png"), QSize(14, 14), tile->devicePixelRatioF()));
            icon->setGeometry(qtRect(iconFrame, kTileHeight));
        }
        auto* kind = rowLabel(tile, id("typeLabel", i), QString::fromStdString(model.kind), kindFont, kKindColour);
        kind->setGeometry(qtRect(kKindFrame, kTileHeight));
        auto* name = rowLabel(tile, id("accountNameLabel", i), QString(), nameFont, kAccountNameColour);
        const QString shown = QString::fromStdString(model.name);
        name->setText(QFontMetrics(nameFont).elidedText(shown, Qt::ElideRight, static_cast<int>(kNameFrame.width)));
        name->setToolTip(shown);
        name->setGeometry(qtRect(kNameFrame, kTileHeight));
        auto* picture = new apps::CircleImage(static_cast<int>(kPictureFrame.width), tile);
        picture->setObjectName(id("accountPicture", i));
        picture->setGeometry(qtRect(kPictureFrame, kTileHeight));
        picture->setImage(accountPicture(users[n]));
        picture->setBorder(kRingResting, 4);
        picture->setAccessibleDescription(QStringLiteral("resting"));
        pictures_.push_back(picture);
        tile->show();
    }
    scrollPending_ = true;
    applyScroll();
}

void UserSelectViewController::applyScroll() {
    if (!scrollPending_ || !isVisible()) return;
    scrollPending_ = false;
    QScrollBar* bar = userScrollView()->horizontalScrollBar();
    const double clip = userScrollView()->viewport()->width();
    const StripGeometry g = presenter_->layout(clip, clip);
    bar->setValue(static_cast<int>(std::lround(g.scrollX)));
    relayout();
}

void UserSelectViewController::showEvent(QShowEvent* event) {
    apps::TileStripBase::showEvent(event);
    applyScroll();
}

QWidget* UserSelectViewController::tile(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= tiles_.size()) return nullptr;
    return tiles_[static_cast<std::size_t>(index)];
}

bool UserSelectViewController::live() const {
    if (!isVisible() || !parentWidget()) return false;
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    return !fade || fade->opacity() > 0;
}

void UserSelectViewController::clicked(int index) {
    auto user = presenter_->tileClicked(index, live(), userScrollView()->horizontalScrollBar()->value());
    if (user && onSelected) onSelected(*user, tile(index));
}

void UserSelectViewController::hovered(int index, bool entered) {
    if (!live() || index < 0 || static_cast<std::size_t>(index) >= pictures_.size()) return;
    apps::CircleImage* picture = pictures_[static_cast<std::size_t>(index)];
    picture->setBorder(entered ? kRingHover : kRingResting, 4);
    picture->setAccessibleDescription(entered ? QStringLiteral("hover") : QStringLiteral("resting"));
    picture->repaint();
    apps::TileStripBase::hovered(index, entered);
}

}  // namespace kavlo::sorvel
