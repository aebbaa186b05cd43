#include "apps/common/qt/TileStrips.h"

#include <QtCore/QEvent>
#include <QtCore/QPropertyAnimation>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

#include <algorithm>
#include <cmath>

#include "apps/common/core/Initials.h"
#include "apps/common/core/LocalUsers.h"
#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"
#include "apps/common/qt/Style.h"
#include "apps/common/qt/Thumbnails.h"

namespace kavlo::apps {

namespace {

constexpr double kCardHeight = 185;
constexpr int kArrowSize = 32;

// A bottom-left frame inside a parent `parentHeight` high, as a widget geometry.
QRect frame(double x, double y, double w, double h, double parentHeight) {
    return QRect(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(parentHeight - y - h)),
                 static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h)));
}

QString id(const char* prefix, int i) { return QString::fromLatin1(prefix) + QString::number(i); }

template <class W>
W* named(W* w, const QString& name) {
    w->setObjectName(name);
    w->setAccessibleName(name);
    return w;
}

void shadow(QWidget* w, double opacity, double radius) {
    auto* effect = new QGraphicsDropShadowEffect(w);
    effect->setOffset(0, 0);
    effect->setBlurRadius(radius * 2);
    effect->setColor(QColor(0, 0, 0, static_cast<int>(opacity * 255)));
    w->setGraphicsEffect(effect);
}

QLabel* textLabel(QWidget* parent, const QString& name, const QString& text, const QFont& font,
                  const RGBColour& colour) {
    auto* l = named(new QLabel(text, parent), name);
    l->setFont(font);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    apps::styleLabel(l, colour);
    return l;
}

// A tile: reports clicks and the mouse coming and going.
class Tile : public QWidget {
public:
    Tile(int index, QWidget* parent, std::function<void(int)> clicked, std::function<void(int, bool)> hovered)
        : QWidget(parent), index_(index), clicked_(std::move(clicked)), hovered_(std::move(hovered)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mousePressEvent(QMouseEvent* e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && clicked_) clicked_(index_);
    }
    void enterEvent(QEnterEvent*) override {
        if (hovered_) hovered_(index_, true);
    }
    void leaveEvent(QEvent*) override {
        if (hovered_) hovered_(index_, false);
    }

private:
    int index_;
    std::function<void(int)> clicked_;
    std::function<void(int, bool)> hovered_;
};

// The account card: white, corner radius 20, a 2-point border.
class Card : public QWidget {
public:
    using QWidget::QWidget;
    void setBorder(const RGBColour& c) {
        border_ = c;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(toQColor(border_), 2));
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 20, 20);
    }

private:
    RGBColour border_ = colours::kRestingGrey;
};

QImage accountPicture(const ui::SystemUser& account) {
    if (account.picturePath) {
        QImage image = ThumbnailLoader::readPicture(QString::fromStdString(*account.picturePath));
        if (!image.isNull()) return image;
    }
    return kavloPixmap(QStringLiteral("userProfileImage.png"), QSize(136, 136)).toImage();
}

QImage placeholder() { return kavloPixmap(QStringLiteral("userKid.png"), QSize(160, 160)).toImage(); }

}  // namespace

// --- CircleImage ------------------------------------------------------------------------------

CircleImage::CircleImage(int diameter, QWidget* parent) : QWidget(parent) { resize(diameter, diameter); }

void CircleImage::setImage(const QImage& image) {
    image_ = image;
    update();
}

void CircleImage::setBackground(std::optional<RGBColour> colour) {
    background_ = colour;
    update();
}

void CircleImage::setBorder(const RGBColour& colour, double width) {
    border_ = colour;
    borderWidth_ = width;
    update();
}

void CircleImage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF r = QRectF(rect());
    QPainterPath circle;
    circle.addEllipse(r);
    p.setClipPath(circle);
    if (background_) p.fillRect(r, toQColor(*background_));
    if (!image_.isNull()) {
        // Scaled proportionally to fill the circle's square.
        QSizeF size = QSizeF(image_.size()).scaled(r.size(), Qt::KeepAspectRatioByExpanding);
        QRectF target(QPointF(r.center().x() - size.width() / 2, r.center().y() - size.height() / 2), size);
        p.drawImage(target, image_);
    }
    if (borderWidth_ > 0) {
        p.setClipping(false);
        p.setPen(QPen(toQColor(border_), borderWidth_));
        p.setBrush(Qt::NoBrush);
        const double inset = borderWidth_ / 2;
        p.drawEllipse(r.adjusted(inset, inset, -inset, -inset));
    }
}

void showProfilePicture(CircleImage* circle, const ui::KavloProfilePtr& profile, BadgeStyle style,
                        std::string_view accountName, QLabel* initials, const RGBColour& initialsBackground) {
    if (!profile) return;
    ThumbnailLoader& loader = ThumbnailLoader::instance();
    const PictureChoice choice = choosePicture(*profile, style, loader.pictureFileFor(*profile), accountName);
    initials->hide();
    auto describe = [circle](const char* what) { circle->setAccessibleDescription(QString::fromLatin1(what)); };
    switch (choice.kind) {
        case PictureKind::file: {
            QImage image = ThumbnailLoader::readPicture(QString::fromStdString(choice.file));
            circle->setImage(image);
            describe(image.isNull() ? "empty" : "picture");
            break;
        }
        case PictureKind::download: {
            circle->setImage(placeholder());
            describe("placeholder");
            QPointer<CircleImage> target(circle);
            loader.fetch(profile, choice.url, circle, [target](const QImage& image) {
                // A picture that did not come or cannot be drawn leaves the placeholder.
                if (!target || image.isNull()) return;
                target->setImage(image);
                target->setAccessibleDescription(QStringLiteral("picture"));
            });
            break;
        }
        case PictureKind::placeholder:
            circle->setImage(placeholder());
            describe("placeholder");
            break;
        case PictureKind::initials:
        case PictureKind::colouredInitials:
            circle->setImage(QImage());
            circle->setBackground(choice.kind == PictureKind::initials ? initialsBackground : choice.background);
            initials->setText(QString::fromStdString(choice.initials));
            apps::styleLabel(initials, choice.kind == PictureKind::initials ? colours::kWhite : choice.text);
            initials->setGeometry(circle->rect());
            initials->show();
            describe("initials");
            break;
        case PictureKind::empty:
            circle->setImage(QImage());
            describe("empty");
            break;
    }
}

// --- The strip frame --------------------------------------------------------------------------

TileStripBase::TileStripBase(double pitch, double tileHeight, bool centre, bool arrows, QWidget* parent)
    : QWidget(parent), pitch_(pitch), tileHeight_(tileHeight), centre_(centre), arrows_(arrows) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto arrow = [this](const char* name, const char* image) {
        auto* b = named(new QToolButton(this), QString::fromLatin1(name));
        b->setIcon(kavloIcon(QString::fromLatin1(image)));
        b->setIconSize(QSize(kArrowSize, kArrowSize));
        b->setFixedSize(kArrowSize, kArrowSize);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(QStringLiteral("QToolButton{border:none;background:transparent;}"));
        QSizePolicy keep = b->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        b->setSizePolicy(keep);
        b->hide();
        return b;
    };
    left_ = arrow("leftScrollButton", "leftScrollArrow.png");
    right_ = arrow("rightScrollButton", "rightScrollArrow.png");
    scroll_ = named(new QScrollArea(this), QStringLiteral("userScrollView"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(false);
    scroll_->setFixedHeight(static_cast<int>(tileHeight_) + 12);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    document_ = named(new QWidget(), QStringLiteral("documentView"));
    document_->setAttribute(Qt::WA_TranslucentBackground);
    document_->setStyleSheet(QStringLiteral("background:transparent;"));
    scroll_->setWidget(document_);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->viewport()->installEventFilter(this);
    if (arrows_) row->addWidget(left_);
    row->addWidget(scroll_, 1);
    if (arrows_) row->addWidget(right_);
    animation_ = new QPropertyAnimation(scroll_->horizontalScrollBar(), "value", this);
    animation_->setDuration(kPageAnimationMs);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    QObject::connect(left_, &QToolButton::clicked, this, [this] { scrollTiles(kPageTiles, kTowardsFirst); });
    QObject::connect(right_, &QToolButton::clicked, this, [this] { scrollTiles(kPageTiles, kTowardsLast); });
}

std::vector<QWidget*> TileStripBase::resetTiles(std::size_t count, const char* namePrefix) {
    for (QWidget* t : tiles_) t->deleteLater();
    for (QWidget* t : tiles_) t->setParent(nullptr);
    tiles_.clear();
    animation_->stop();
    for (std::size_t i = 0; i < count; ++i) {
        const int index = static_cast<int>(i);
        auto* tile = new Tile(
            index, document_,
            [this](int t) {
                if (onTileClicked) onTileClicked(t);
            },
            [this](int t, bool in) { hovered(t, in); });
        named(tile, id(namePrefix, index));
        tile->resize(static_cast<int>(pitch_), static_cast<int>(tileHeight_));
        tiles_.push_back(tile);
    }
    target_ = 0;
    scroll_->horizontalScrollBar()->setValue(0);
    relayout();
    return tiles_;
}

void TileStripBase::hovered(int index, bool entered) {
    if (onTileHovered) onTileHovered(index, entered);
}

void TileStripBase::relayout() {
    const double width = scroll_->viewport()->width();
    const StripLayout layout = stripLayout(tiles_.size(), pitch_, width, centre_);
    document_->resize(static_cast<int>(std::ceil(layout.documentWidth)), static_cast<int>(tileHeight_) + 12);
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        tiles_[i]->move(static_cast<int>(std::lround(layout.offset + static_cast<double>(i) * pitch_)), 6);
    }
    const ArrowState arrows = arrowsAtOpen(tiles_.size(), pitch_, scroll_->horizontalScrollBar()->value(), width);
    left_->setVisible(arrows_ && arrows.leftShown);
    right_->setVisible(arrows_ && arrows.rightShown);
}

bool TileStripBase::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize) relayout();
    return QWidget::eventFilter(watched, event);
}

void TileStripBase::scrollTiles(int count, int direction) {
    const double documentWidth = document_->width();
    const PageStep step = pageTarget(count, direction, documentWidth, scroll_->horizontalScrollBar()->value(),
                                     scroll_->viewport()->width(), pitch_);
    target_ = step.x;
    left_->setVisible(arrows_ && step.arrows.leftShown);
    right_->setVisible(arrows_ && step.arrows.rightShown);
    animation_->stop();
    animation_->setStartValue(scroll_->horizontalScrollBar()->value());
    animation_->setEndValue(static_cast<int>(std::lround(step.x)));
    animation_->start();
}

// --- Account tiles ----------------------------------------------------------------------------

AccountStripOptions AccountStripOptions::home() {
    AccountStripOptions o;
    o.filteringDisabledRow = true;
    o.hover = true;
    return o;
}

AccountStripOptions AccountStripOptions::wizard() {
    AccountStripOptions o;
    o.pitch = kWizardAccountPitch;
    o.rows[1] = 51;
    o.rows[2] = 74;
    o.rows[3] = 100;
    o.selectionRing = true;
    return o;
}

AccountStripOptions AccountStripOptions::disable() {
    AccountStripOptions o;
    o.brandMarkStyled = false;
    o.capitaliseAccountName = true;
    o.tick = true;
    return o;
}

AccountStripOptions AccountStripOptions::reassignAccount() {
    AccountStripOptions o;
    o.selectionRing = true;
    o.badge = BadgeStyle::serverColours;
    o.brandMarkStyled = false;
    o.capitaliseAccountName = true;
    return o;
}

AccountStripOptions AccountStripOptions::result() {
    AccountStripOptions o;
    o.rows[1] = 51;
    o.rows[2] = 70;
    o.rows[3] = 96;
    o.centre = false;
    o.badge = BadgeStyle::serverColours;
    o.arrows = false;
    return o;
}

AccountTileStrip::AccountTileStrip(AccountStripOptions options, QWidget* parent)
    : TileStripBase(options.pitch, kAccountTileHeight, options.centre, options.arrows, parent), options_(options) {}

void AccountTileStrip::setAccounts(std::vector<ui::SystemUser> accounts, int selected) {
    accounts_ = std::move(accounts);
    cards_.clear();
    ticks_.clear();
    const auto tiles = resetTiles(accounts_.size(), "accountTile");
    for (std::size_t i = 0; i < tiles.size(); ++i)
        cards_.push_back(buildTile(static_cast<int>(i), accounts_[i], tiles[i]));
    for (QWidget* t : tiles) t->show();
    selected_ = -1;
    setSelected(selected);
}

QWidget* AccountTileStrip::buildTile(int i, const ui::SystemUser& account, QWidget* tile) {
    const double P = options_.pitch;
    const double C = P - 20;
    auto* card = named(new Card(tile), id("accountCard", i));
    card->setGeometry(frame(10, 10, C, kCardHeight, kAccountTileHeight));
    shadow(card, 0.2, 5);

    const double profileY = options_.rows[0];
    if (account.kavloProfile) {
        const ui::KavloProfile& profile = *account.kavloProfile;
        auto* name =
            textLabel(card, id("profileNameLabel", i), QString::fromStdString(capitalised(profile.name.value_or(""))),
                      kavloSemiBoldFontForSize14(), colours::kProfileNameText);
        const QSize fitted = name->sizeHint();
        const double w = std::min<double>(fitted.width(), 102);
        const double h = std::min<double>(fitted.height(), 15) + 4;
        name->setText(name->fontMetrics().elidedText(name->text(), Qt::ElideRight, static_cast<int>(w)));
        name->setGeometry(frame((P - w) / 2, profileY, w, h, kCardHeight));
        const double bx = (P - w) / 2 - 24;
        const double by = profileY + (h - 24) / 2;
        auto* badge = named(new CircleImage(24, card), id("profileBadge", i));
        badge->setGeometry(frame(bx, by, 24, 24, kCardHeight));
        badge->setBorder(colours::kRestingGrey, 1);
        auto* initials = textLabel(badge, id("initialsLabel", i), QString(), kavloBoldFontForSize6(), colours::kWhite);
        if (options_.badge == BadgeStyle::serverColours) {
            QFont f = initials->font();
            f.setBold(true);
            f.setPixelSize(8);
            initials->setFont(f);
        } else {
            // The 6-pixel face is too small to read on a screen with a 1x ratio.
            initials->setFont(kavloFont(FontFace::bold, 8));
        }
        showProfilePicture(badge, account.kavloProfile, options_.badge, account.name, initials,
                           colours::kInitialsBackground);
        auto* mark = named(new QLabel(card), id("brandMark", i));
        mark->setPixmap(kavloPixmap(QStringLiteral("kavloMark.png"),
                                    QSize(options_.brandMarkStyled ? 12 : 16, options_.brandMarkStyled ? 12 : 16),
                                    devicePixelRatioF()));
        mark->setAlignment(Qt::AlignCenter);
        mark->setGeometry(frame(bx + 24 - 11, by + 24 - 11, 16, 16, kCardHeight));
        if (options_.brandMarkStyled) {
            mark->setStyleSheet(QStringLiteral("background:white;border-radius:8px;"));
            shadow(mark, 0.2, 4);
        }
    } else if (options_.filteringDisabledRow) {
        auto* text = textLabel(card, id("filteringDisabledLabel", i), QStringLiteral("Filtering disabled"),
                               kavloRegularFontForSize10(), colours::kAccountNameText);
        const QSize fitted = text->sizeHint();
        const double w = std::min<double>(fitted.width(), 152);
        const double h = std::min<double>(fitted.height(), 14) + 4;
        text->setGeometry(frame((P - w) / 2, profileY, w, h, kCardHeight));
        auto* icon = named(new QLabel(card), id("filteringDisabledIcon", i));
        icon->setPixmap(kavloPixmap(QStringLiteral("icon32Disabled.png"), QSize(16, 17), devicePixelRatioF()));
        icon->setGeometry(frame((P - w) / 2 - 16, profileY + (h - 17) / 2, 16, 17, kCardHeight));
    }

    auto* type = textLabel(card, id("typeLabel", i), QString::fromStdString(accountTypeText(account.type)),
                           kavloRegularFontForSize12(), colours::kTypeText);
    type->setGeometry(frame(0, options_.rows[1], C, 18, kCardHeight));
    const std::string shownName = options_.capitaliseAccountName ? capitalised(account.name) : account.name;
    auto* name =
        textLabel(card, id("accountNameLabel", i), QString(), kavloBoldFontForSize14(), colours::kAccountNameText);
    name->setText(
        name->fontMetrics().elidedText(QString::fromStdString(shownName), Qt::ElideRight, static_cast<int>(C) - 8));
    name->setToolTip(QString::fromStdString(account.name));
    name->setGeometry(frame(0, options_.rows[2], C, 20, kCardHeight));

    const double side = 68;
    const double px = ((P - side) - 20) / 2;
    const double py = options_.rows[3];
    auto* disc = new QWidget(card);
    disc->setGeometry(frame(px, py, side, side, kCardHeight));
    disc->setStyleSheet(QStringLiteral("background:white;border-radius:34px;"));
    shadow(disc, 0.4, 5);
    auto* picture = named(new CircleImage(static_cast<int>(side), card), id("accountPicture", i));
    picture->setGeometry(frame(px, py, side, side, kCardHeight));
    picture->setImage(accountPicture(account));
    picture->setBorder(colours::kPictureRing, 4);

    if (options_.tick) {
        auto* tick = named(new QLabel(card), id("tick", i));
        tick->setGeometry(frame(10, py + side - 12, 24, 24, kCardHeight));
        tick->setPixmap(kavloPixmap(QStringLiteral("checkMarkNormal.png"), QSize(24, 24), devicePixelRatioF()));
        tick->setAccessibleDescription(QStringLiteral("normal"));
        tick->setVisible(account.kavloProfile != nullptr);
        ticks_.push_back(tick);
    }
    return card;
}

void AccountTileStrip::setRing(int index, const RGBColour& colour, bool selected) {
    if (index < 0 || static_cast<std::size_t>(index) >= cards_.size()) return;
    static_cast<Card*>(cards_[static_cast<std::size_t>(index)])->setBorder(colour);
    cards_[static_cast<std::size_t>(index)]->setAccessibleDescription(selected ? QStringLiteral("selected")
                                                                               : QString());
}

void AccountTileStrip::setSelected(int index) {
    if (!options_.selectionRing) {
        selected_ = index;
        return;
    }
    setRing(selected_, colours::kRestingGrey, false);
    selected_ = index;
    setRing(selected_, colours::kAccent, true);
}

void AccountTileStrip::setTicked(int index, bool ticked) {
    if (index < 0 || static_cast<std::size_t>(index) >= ticks_.size()) return;
    QLabel* tick = ticks_[static_cast<std::size_t>(index)];
    tick->setPixmap(
        kavloPixmap(ticked ? QStringLiteral("checkMarkSelected.png") : QStringLiteral("checkMarkNormal.png"),
                    QSize(24, 24), devicePixelRatioF()));
    tick->setAccessibleDescription(ticked ? QStringLiteral("selected") : QStringLiteral("normal"));
}

void AccountTileStrip::hovered(int index, bool entered) {
    // The home screen's hover border, left alone on a card that is ringed as selected.
    if (options_.hover && index != selected_) setRing(index, entered ? colours::kAccent : colours::kRestingGrey, false);
    TileStripBase::hovered(index, entered);
}

// --- Profile tiles ----------------------------------------------------------------------------

ProfileTileStrip::ProfileTileStrip(bool centre, QWidget* parent)
    : TileStripBase(kProfilePitch, kProfileTileHeight, centre, true, parent) {}

void ProfileTileStrip::setProfiles(std::vector<ui::KavloProfilePtr> profiles, int highlighted) {
    profiles_ = std::move(profiles);
    avatars_.clear();
    const auto tiles = resetTiles(profiles_.size(), "profileTile");
    for (std::size_t n = 0; n < tiles.size(); ++n) {
        const int i = static_cast<int>(n);
        const ui::KavloProfilePtr& profile = profiles_[n];
        QWidget* tile = tiles[n];
        const QString shown = QString::fromStdString(capitalised(profile ? profile->name.value_or("") : ""));
        auto* name = textLabel(tile, id("profileTileName", i), QString(), kavloRegularFontForSize14(),
                               colours::kProfileTileName);
        name->setText(name->fontMetrics().elidedText(shown, Qt::ElideRight, static_cast<int>(kProfilePitch) - 6));
        name->setToolTip(shown);
        name->setGeometry(frame(0, 69, kProfilePitch, 20, kProfileTileHeight));
        auto* disc = new QWidget(tile);
        disc->setGeometry(frame(27.5, 95, 80, 80, kProfileTileHeight));
        disc->setStyleSheet(QStringLiteral("background:white;border-radius:40px;"));
        shadow(disc, 0.4, 5);
        auto* avatar = named(new CircleImage(80, tile), id("profileAvatar", i));
        avatar->setGeometry(frame(27.5, 95, 80, 80, kProfileTileHeight));
        avatar->setBorder(colours::kWhite, 4);
        auto* initials =
            textLabel(avatar, id("initialsLabel", i), QString(), kavloBoldFontForSize14(), colours::kWhite);
        showProfilePicture(avatar, profile, BadgeStyle::fixedGrey, {}, initials, colours::kInitialsBackground);
        avatars_.push_back(avatar);
        tile->show();
    }
    highlighted_ = -1;
    setHighlighted(highlighted);
}

void ProfileTileStrip::setHighlighted(int index) {
    auto valid = [this](int i) { return i >= 0 && static_cast<std::size_t>(i) < avatars_.size(); };
    if (valid(highlighted_)) {
        CircleImage* old = avatars_[static_cast<std::size_t>(highlighted_)];
        old->setBorder(colours::kWhite, 4);
        old->setBackground(colours::kInitialsBackground);
        tiles_[static_cast<std::size_t>(highlighted_)]->setAccessibleDescription(QString());
    }
    highlighted_ = index;
    if (valid(index)) {
        CircleImage* now = avatars_[static_cast<std::size_t>(index)];
        now->setBorder(colours::kAccent, 4);
        now->setBackground(colours::kHighlightedAvatar);
        tiles_[static_cast<std::size_t>(index)]->setAccessibleDescription(QStringLiteral("highlighted"));
    }
}

}  // namespace kavlo::apps
