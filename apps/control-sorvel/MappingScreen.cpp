#include "apps/control-sorvel/MappingScreen.h"

#include <QtCore/QPropertyAnimation>
#include <QtWidgets/QGraphicsEffect>
#include <QtWidgets/QLabel>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Style.h"
#include "apps/control-sorvel/MappingStrip.h"
#include "apps/control-sorvel/ProfileChooserView.h"

namespace kavlo::sorvel {

namespace {
constexpr int kFadeMs = 300;
constexpr int kStripMargin = 40;
}  // namespace

MappingScreen::MappingScreen(std::shared_ptr<MappingPresenter> presenter, QWidget* parent)
    : QWidget(parent), presenter_(std::move(presenter)) {
    setObjectName(QStringLiteral("MappingScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#MappingScreen{background:white;}"));
    strip_ = new UserSelectViewController(presenter_, this);
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("mappingMessageLabel"));
    message_->setAccessibleName(message_->objectName());
    message_->setFont(apps::kavloFont(apps::FontFace::medium, 14));
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignCenter);
    apps::styleLabel(message_, apps::colours::kError);
    message_->hide();
    strip_->onSelected = [this](const ui::SystemUser& user, QWidget* tile) { accountSelected(user, tile); };
    presenter_->onShowStrip = [this](bool reread) { stripBack(reread); };
    presenter_->onSessionExpired = [this] {
        if (chooser_) {
            chooser_->hide();
            chooser_->deleteLater();
        }
        if (liftedTile_) {
            liftedTile_->hide();
            liftedTile_->deleteLater();
        }
        strip_->hide();
        header(sessionExpiredHeader());
        if (onSessionExpired) onSessionExpired();
    };
    resize(680, 430);
}

void MappingScreen::header(const HeaderRow& row) {
    if (onHeaderChanged) onHeaderChanged(row);
}

void MappingScreen::placeStrip() {
    const int stripHeight = strip_->sizeHint().height();
    strip_->setGeometry(kStripMargin / 2, std::max(0, (height() - stripHeight) / 2 - 20), width() - kStripMargin,
                        stripHeight);
    message_->setGeometry(kStripMargin, strip_->geometry().bottom() + 16, width() - 2 * kStripMargin, 44);
    if (chooser_) chooser_->setGeometry(rect());
}

void MappingScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeStrip();
}

void MappingScreen::fadeStrip(double to, int ms, std::function<void()> then) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(strip_->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(strip_);
        effect->setOpacity(1);
        strip_->setGraphicsEffect(effect);
    }
    // A fade still running (the chooser answered within it) would carry on to its own end.
    if (fadeAnimation_) fadeAnimation_->stop();
    if (ms == 0) {
        effect->setOpacity(to);
        if (then) then();
        return;
    }
    auto* a = new QPropertyAnimation(effect, "opacity", strip_);
    a->setDuration(ms);
    a->setEndValue(to);
    QObject::connect(a, &QPropertyAnimation::finished, strip_, [then] {
        if (then) then();
    });
    fadeAnimation_ = a;
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

void MappingScreen::accountSelected(const ui::SystemUser& user, QWidget* tile) {
    header(chooserHeader());
    message_->hide();
    // The tile leaves the strip and stays where it is on screen, above everything.
    if (tile) {
        const QPoint at = tile->mapTo(this, QPoint(0, 0));
        tile->setParent(this);
        tile->move(at);
        tile->show();
        tile->raise();
        liftedTile_ = tile;
    }
    fadeStrip(0, kFadeMs, [this] {
        if (chooser_) strip_->hide();
    });
    chooser_ = new KavloProfileSelectViewController(
        std::make_unique<ProfileChooserPresenter>(user, presenter_->kavloProfiles()), tile, this);
    chooser_->setGeometry(rect());
    auto& chooser = chooser_->presenter();
    std::weak_ptr<MappingPresenter> weak = presenter_;
    chooser.onSave = [weak](ui::KavloProfilePtr profile, const ui::SystemUser& account) {
        if (auto p = weak.lock()) p->save(account, std::move(profile));
    };
    chooser.onCancel = [this] { presenter_->cancel(); };
    chooser_->show();
    chooser_->raise();
    if (tile) tile->raise();
}

void MappingScreen::stripBack(bool reread) {
    header(stripHeader(false));
    if (chooser_) {
        chooser_->hide();
        chooser_->deleteLater();
    }
    chooser_ = nullptr;
    liftedTile_ = nullptr;  // it went with the chooser
    strip_->resetUserList();
    strip_->show();
    fadeStrip(1, 0, nullptr);
    placeStrip();
    if (presenter_->message()) {
        message_->setText(QString::fromStdString(*presenter_->message()));
        message_->show();
    } else {
        message_->hide();
    }
    // An answer to a save counts even when the choice was cancelled while it was out.
    if (reread) {
        if (onSaved) onSaved(presenter_->mapping());
    } else if (!presenter_->message()) {
        if (onCancelled) onCancelled();
    }
}

bool MappingScreen::backPressed() {
    if (!chooser_) return false;
    presenter_->cancel();
    return true;
}

void MappingScreen::fadeOut() {
    fadeStrip(0, kFadeMs, [this] { strip_->hide(); });
}

void MappingScreen::showAgain() {
    strip_->resetUserList();
    strip_->show();
    fadeStrip(1, 0, nullptr);
    header(stripHeader(false));
}

}  // namespace kavlo::sorvel
