#include "apps/control-sorvel/ProfileChooserView.h"

#include <QtCore/QParallelAnimationGroup>
#include <QtCore/QPropertyAnimation>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QGraphicsEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <cmath>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"
#include "apps/common/qt/Style.h"
#include "apps/common/qt/Thumbnails.h"
#include "apps/common/qt/TileStrips.h"
#include "apps/control-sorvel/MappingStrip.h"

namespace kavlo::sorvel {

namespace {

constexpr int kGlideMs = 700;
constexpr int kListHeight = 320;
constexpr int kListWidth = static_cast<int>(kRowWidth) + 16;

QString id(const char* prefix, int i) { return QString::fromLatin1(prefix) + QString::number(i); }

QLabel* label(QWidget* parent, const QString& name, const QString& text, const QFont& font) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setAccessibleName(name);
    l->setFont(font);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    apps::styleLabel(l, kRowText);
    return l;
}

// A row: clicks go to the screen.
class Row : public QWidget {
public:
    Row(int index, QWidget* parent, std::function<void(int)> clicked)
        : QWidget(parent), index_(index), clicked_(std::move(clicked)) {
        setAttribute(Qt::WA_StyledBackground);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mousePressEvent(QMouseEvent* e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && clicked_) clicked_(index_);
    }

private:
    int index_;
    std::function<void(int)> clicked_;
};

QImage pictureOf(const std::string& thumbnail) {
    // The picture's bytes, or the file the service or the loader keeps it in.
    QImage image = QImage::fromData(QByteArray::fromStdString(thumbnail));
    if (image.isNull() && thumbnail.starts_with('/'))
        image = apps::ThumbnailLoader::readPicture(QString::fromStdString(thumbnail));
    return image;
}

QImage placeholder() { return apps::kavloPixmap(QStringLiteral("icnChild.png"), QSize(100, 100)).toImage(); }

void styleButtons(QPushButton* save, QPushButton* cancel, bool savePressed, bool cancelPressed) {
    const apps::RGBColour saveFill = savePressed ? kGreenPressed : kGreen;
    const apps::RGBColour cancelBorder = cancelPressed ? kGreenPressed : kGreen;
    save->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;}"
                                       "QPushButton:disabled{background:%2;color:white;}")
                            .arg(apps::cssColour(saveFill), apps::cssColour(apps::RGBColour{0, 173.91, 141.02, 0.45})));
    cancel->setStyleSheet(QStringLiteral("QPushButton{background:white;color:%1;border:2px solid %2;}")
                              .arg(apps::cssColour(kGreen), apps::cssColour(cancelBorder)));
}

}  // namespace

KavloProfileSelectViewController::KavloProfileSelectViewController(std::unique_ptr<ProfileChooserPresenter> presenter,
                                                                   QWidget* profileView, QWidget* parent)
    : QWidget(parent), presenter_(std::move(presenter)), profileView_(profileView) {
    loadSorvelScreenImages();
    setObjectName(QStringLiteral("KavloProfileSelectViewController"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#KavloProfileSelectViewController{background:white;}"));
    referenceProfileView_ = new QWidget(this);
    referenceProfileView_->setObjectName(QStringLiteral("referenceProfileView"));
    referenceProfileView_->resize(static_cast<int>(kTileWidth), static_cast<int>(kTileHeight));

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("profilesScrollView"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(false);
    scroll_->resize(kListWidth, kListHeight);
    fade_ = new QGraphicsOpacityEffect(scroll_);
    fade_->setOpacity(0);
    scroll_->setGraphicsEffect(fade_);

    const QFont buttonFont = apps::kavloFont(apps::FontFace::bold, 16);
    auto button = [&](const char* name, const char* title) {
        auto* b = new QPushButton(QString::fromLatin1(title), this);
        b->setObjectName(QString::fromLatin1(name));
        b->setAccessibleName(b->objectName());
        b->setFont(buttonFont);
        b->resize(150, 40);
        b->setCursor(Qt::PointingHandCursor);
        return b;
    };
    save_ = button("saveButton", text::kSave);
    cancel_ = button("cancelButton", text::kCancel);
    styleButtons(save_, cancel_, false, false);
    // Pressed and released: the pressed colour while the button is down; the work on release.
    QObject::connect(save_, &QPushButton::pressed, this, [this] { styleButtons(save_, cancel_, true, false); });
    QObject::connect(save_, &QPushButton::released, this, [this] { styleButtons(save_, cancel_, false, false); });
    QObject::connect(save_, &QPushButton::clicked, this, [this] { presenter_->saveReleased(); });
    QObject::connect(cancel_, &QPushButton::pressed, this, [this] { styleButtons(save_, cancel_, false, true); });
    QObject::connect(cancel_, &QPushButton::released, this, [this] { styleButtons(save_, cancel_, false, false); });
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] { presenter_->cancelReleased(); });
    save_->setEnabled(false);

    if (profileView_) {
        // Into this screen at the place it has on screen now.
        const QPoint at = mapFromGlobal(profileView_->mapToGlobal(QPoint(0, 0)));
        const QSize size = profileView_->size();
        profileView_->setParent(this);
        profileView_->setGeometry(QRect(at, size));
        profileView_->show();
    }
    setupScrollViewWithProfiles();
    resize(680, 430);
}

QWidget* KavloProfileSelectViewController::row(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= rows_.size()) return nullptr;
    return rows_[static_cast<std::size_t>(index)];
}

void KavloProfileSelectViewController::setupScrollViewWithProfiles() {
    const auto& profiles = presenter_->kavloProfiles();
    const ListPlacement placement = presenter_->placement(kListHeight);
    documentView_ = new QWidget();
    documentView_->setObjectName(QStringLiteral("documentView"));
    documentView_->resize(static_cast<int>(kRowWidth), static_cast<int>(placement.documentHeight));
    const QFont nameFont = apps::kavloFont(apps::FontFace::bold, 16);
    const QFont ageFont = apps::kavloFont(apps::FontFace::regular, 15);
    const QFont captionFont = apps::kavloFont(apps::FontFace::regular, 16);
    const QFont initialsFont = apps::kavloFont(apps::FontFace::bold, 23);
    for (std::size_t n = 0; n < profiles.size(); ++n) {
        const int i = static_cast<int>(n);
        const ui::KavloProfilePtr& profile = profiles[n];
        auto* row = new Row(i, documentView_, [this](int r) { rowClicked(r); });
        row->setObjectName(id("profileRow", i));
        row->setAccessibleName(row->objectName());
        row->setGeometry(qtRect(rowFrame(n, placement.documentHeight), placement.documentHeight));
        rows_.push_back(row);
        const RowTexts texts = profile ? rowTexts(*profile) : RowTexts{};
        label(row, id("profileName", i), QString::fromStdString(texts.name), nameFont)
            ->setGeometry(qtRect(kRowNameFrame, kRowHeight));
        label(row, id("profileAge", i), QString::fromStdString(texts.age), ageFont)
            ->setGeometry(qtRect(kRowAgeFrame, kRowHeight));
        auto* group = new QWidget(row);
        group->setGeometry(qtRect(kRowLevelGroupFrame, kRowHeight));
        label(group, id("levelCaption", i), QString::fromLatin1(text::kParentalSettings), captionFont)
            ->setGeometry(qtRect(kRowLevelCaptionFrame, kRowLevelGroupFrame.height));
        // Kept clear of the caption whatever the font's widths.
        Frame levelFrame = kRowLevelNameFrame;
        levelFrame.x =
            std::max(levelFrame.x,
                     QFontMetricsF(captionFont).horizontalAdvance(QString::fromLatin1(text::kParentalSettings)) + 6);
        label(group, id("profileLevel", i), QString::fromStdString(texts.level), nameFont)
            ->setGeometry(qtRect(levelFrame, kRowLevelGroupFrame.height));

        auto* avatar = new apps::CircleImage(static_cast<int>(kRowAvatarFrame.width), row);
        avatar->setObjectName(id("profileAvatar", i));
        avatar->setAccessibleName(avatar->objectName());
        avatar->setGeometry(qtRect(kRowAvatarFrame, kRowHeight));
        auto* initials = new QLabel(avatar);
        initials->setObjectName(id("initialsLabel", i));
        initials->setFont(initialsFont);
        initials->setAlignment(Qt::AlignCenter);
        initials->setGeometry(0, 0, static_cast<int>(kRowAvatarFrame.width), static_cast<int>(kRowAvatarFrame.height));
        initials->hide();
        const Avatar choice = profile ? avatarFor(*profile) : Avatar{};
        switch (choice.kind) {
            case AvatarKind::picture:
                avatar->setImage(pictureOf(*profile->thumbnail));
                avatar->setAccessibleDescription(QStringLiteral("picture"));
                break;
            case AvatarKind::download: {
                avatar->setImage(placeholder());
                avatar->setAccessibleDescription(QStringLiteral("download"));
                QPointer<apps::CircleImage> target(avatar);
                apps::ThumbnailLoader::instance().fetch(profile, choice.url, avatar, [target](const QImage& image) {
                    if (!target) return;
                    // A failed fetch leaves no picture, not the placeholder.
                    target->setImage(image);
                    target->setAccessibleDescription(QStringLiteral("picture"));
                });
                break;
            }
            case AvatarKind::initials:
                avatar->setBackground(choice.background);
                if (choice.initials.empty()) {
                    avatar->setImage(placeholder());
                    avatar->setAccessibleDescription(QStringLiteral("placeholder"));
                } else {
                    initials->setText(QString::fromStdString(choice.initials));
                    apps::styleLabel(initials, choice.text);
                    initials->show();
                    avatar->setAccessibleDescription(QStringLiteral("initials"));
                }
                break;
            case AvatarKind::placeholder:
                avatar->setImage(placeholder());
                avatar->setAccessibleDescription(QStringLiteral("placeholder"));
                break;
        }
        auto* radio = new QLabel(row);
        radio->setObjectName(id("radio", i));
        radio->setGeometry(qtRect(kRowRadioFrame, kRowHeight));
        radios_.push_back(radio);
        paintRow(i, presenter_->selectedRow() == n);
    }
    scroll_->setWidget(documentView_);
    // Qt counts the scroll offset from the top.
    scroll_->verticalScrollBar()->setValue(
        static_cast<int>(std::lround(placement.documentHeight - placement.scrollY - kListHeight)));
}

void KavloProfileSelectViewController::paintRow(int index, bool selected) {
    QWidget* r = row(index);
    if (!r) return;
    // The row's colour shows through everything on it.
    r->setStyleSheet(QStringLiteral("#%1{background:%2;} #%1 QWidget{background:transparent;}")
                         .arg(r->objectName(), apps::cssColour(selected ? kSelectedRow : apps::colours::kWhite)));
    QLabel* radio = radios_[static_cast<std::size_t>(index)];
    radio->setPixmap(apps::kavloPixmap(QString::fromLatin1(selected ? "icn_radio_selected.png" : "icn_radio.png"),
                                       QSize(20, 20), devicePixelRatioF()));
    radio->setAccessibleDescription(selected ? QStringLiteral("selected") : QStringLiteral("normal"));
}

void KavloProfileSelectViewController::rowClicked(int index) {
    const auto before = presenter_->selectedRow();
    presenter_->rowClicked(static_cast<std::size_t>(index));
    if (before) paintRow(static_cast<int>(*before), false);
    if (auto now = presenter_->selectedRow()) paintRow(static_cast<int>(*now), true);
    save_->setEnabled(presenter_->saveEnabled());
}

void KavloProfileSelectViewController::placeChildren() {
    const int top = std::max(0, (height() - kListHeight - 70) / 2);
    referenceProfileView_->move(40, top + 40);
    scroll_->setGeometry(260, top, kListWidth, kListHeight);
    cancel_->move(260 + kListWidth - 2 * 150 - 16, top + kListHeight + 24);
    save_->move(260 + kListWidth - 150, top + kListHeight + 24);
}

void KavloProfileSelectViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeChildren();
    if (settled_ && profileView_) profileView_->setGeometry(referenceProfileView_->geometry());
}

void KavloProfileSelectViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!glided_) glideIn();
}

void KavloProfileSelectViewController::glideIn() {
    glided_ = true;
    placeChildren();
    auto* group = new QParallelAnimationGroup(this);
    if (profileView_) {
        profileView_->raise();
        auto* move = new QPropertyAnimation(profileView_.data(), "geometry", group);
        move->setDuration(kGlideMs);
        move->setEndValue(referenceProfileView_->geometry());
        group->addAnimation(move);
    }
    auto* appear = new QPropertyAnimation(fade_, "opacity", group);
    appear->setDuration(kGlideMs);
    appear->setEndValue(1.0);
    group->addAnimation(appear);
    QObject::connect(group, &QParallelAnimationGroup::finished, this, [this] {
        fade_->setOpacity(1);
        settled_ = true;
    });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace kavlo::sorvel
