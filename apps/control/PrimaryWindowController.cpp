#include "apps/control/PrimaryWindowController.h"

#include <QtCore/QFile>
#include <QtGui/QCloseEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"
#include "apps/common/qt/ScreenHost.h"
#include "apps/common/qt/Style.h"

namespace kavlo::control {

namespace {

constexpr int kPictureSize = 24;

// The picture's container: a click on it is the toolbar's "account picture" action.
class ClickableView : public QWidget {
public:
    std::function<void()> onClick;
    using QWidget::QWidget;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick) onClick();
    }
};

QToolButton* toolButton(const char* name, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAccessibleName(QString::fromLatin1(name));
    b->setIconSize(QSize(24, 24));
    b->setFixedSize(36, 36);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QToolButton{border:none;background:transparent;}"));
    return b;
}

QPixmap rounded(const QPixmap& source, int size, qreal radius) {
    QPixmap out(size, size);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, size, size), radius, radius);
    painter.setClipPath(clip);
    // Scaled down to fit, never up, keeping its proportions.
    QPixmap scaled = source.width() > size || source.height() > size
                         ? source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                         : source;
    painter.drawPixmap((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
    return out;
}

}  // namespace

PrimaryWindowController::PrimaryWindowController(QString thumbnailsFolder)
    : thumbnailsFolder_(std::move(thumbnailsFolder)) {
    setObjectName(QStringLiteral("PrimaryWindowController"));
    setWindowTitle(QStringLiteral("Kavlo For Mac"));
    resize(kWidth, kHeight);
    setMinimumSize(kWidth, kHeight);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("mainContent"));
    central->setAttribute(Qt::WA_StyledBackground);
    central->setStyleSheet(QStringLiteral("QWidget#mainContent{background:white;}"));
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(central);
    bar->setObjectName(QStringLiteral("toolbar"));
    bar->setFixedHeight(48);
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QStringLiteral("QWidget#toolbar{background:#F7F8FA;border-bottom:1px solid %1;}")
                           .arg(apps::cssColour(apps::colours::kDivider)));
    // Three columns of equal side widths, so the name stays centred whatever the sides show.
    auto* grid = new QGridLayout(bar);
    grid->setContentsMargins(12, 6, 14, 6);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(2, 1);
    auto* left = new QHBoxLayout();
    auto* middle = new QHBoxLayout();
    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    middle->setSpacing(6);
    grid->addLayout(left, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addLayout(middle, 0, 1, Qt::AlignCenter);
    grid->addLayout(row, 0, 2, Qt::AlignRight | Qt::AlignVCenter);

    backView_ = new QWidget(bar);
    backView_->setObjectName(QStringLiteral("backView"));
    auto* backRow = new QHBoxLayout(backView_);
    backRow->setContentsMargins(0, 0, 0, 0);
    backButton_ = new QPushButton(QStringLiteral("Back"), backView_);
    backButton_->setObjectName(QStringLiteral("backButton"));
    backButton_->setAccessibleName(QStringLiteral("backButton"));
    backButton_->setFont(apps::kavloSemiBoldFontForSize16());
    backButton_->setIcon(apps::kavloIcon(QStringLiteral("iconBack.png")));
    backButton_->setIconSize(QSize(18, 18));
    apps::styleFlatButton(backButton_, apps::colours::kAccent);
    backRow->addWidget(backButton_);
    left->addWidget(backView_);

    auto* mark = new QLabel(bar);
    mark->setPixmap(apps::kavloPixmap(QStringLiteral("kavloMark.png"), QSize(26, 26), devicePixelRatioF()));
    auto* name = new QLabel(QStringLiteral("Kavlo"), bar);
    name->setFont(apps::kavloBoldFontForSize14());
    apps::styleLabel(name, apps::colours::kText);
    middle->addWidget(mark);
    middle->addWidget(name);

    homeButton_ = toolButton("homeButton", bar);
    hamburgerMenuButton_ = toolButton("hamburgerMenuButton", bar);
    auto* user = new ClickableView(bar);
    userView_ = user;
    userView_->setObjectName(QStringLiteral("userView"));
    userView_->setAccessibleName(QStringLiteral("userView"));
    userView_->setFixedSize(36, 36);
    userView_->setCursor(Qt::PointingHandCursor);
    auto* userRow = new QHBoxLayout(userView_);
    userRow->setContentsMargins(6, 6, 6, 6);
    userImageView_ = new QLabel(userView_);
    userImageView_->setObjectName(QStringLiteral("userImageView"));
    userImageView_->setFixedSize(kPictureSize, kPictureSize);
    userRow->addWidget(userImageView_);
    row->addWidget(homeButton_);
    row->addWidget(hamburgerMenuButton_);
    row->addWidget(userView_);

    QObject::connect(backButton_, &QPushButton::clicked, this, [this] { clicked(NavEvent::goBack); });
    QObject::connect(homeButton_, &QToolButton::clicked, this, [this] { clicked(NavEvent::goToHome); });
    QObject::connect(hamburgerMenuButton_, &QToolButton::clicked, this, [this] { clicked(NavEvent::activateMenu); });
    user->onClick = [this] { clicked(NavEvent::goToUser); };

    host_ = new apps::ScreenHost(central);
    column->addWidget(bar);
    column->addWidget(host_, 1);
    setCentralWidget(central);
    applyImages();
    updateUserImage();
}

void PrimaryWindowController::clicked(NavEvent event) {
    switch (event) {
        case NavEvent::goToHome: toolbar_.homeClicked(); break;
        case NavEvent::activateMenu: toolbar_.menuClicked(); break;
        case NavEvent::goToUser: toolbar_.pictureClicked(); break;
        default: break;
    }
    applyImages();
    if (onEvent) onEvent(event);
}

void PrimaryWindowController::applyImages() {
    homeButton_->setIcon(apps::kavloIcon(QString::fromLatin1(toolbar_.homeImage)));
    hamburgerMenuButton_->setIcon(apps::kavloIcon(QString::fromLatin1(toolbar_.menuImage)));
}

void PrimaryWindowController::hideBackButton() { backView_->setVisible(false); }
void PrimaryWindowController::unhideBackButton() { backView_->setVisible(true); }

void PrimaryWindowController::hideHomeToolBarButtons() {
    homeButton_->setEnabled(false);
    homeButton_->setVisible(false);
    userView_->setVisible(false);
    hamburgerMenuButton_->setEnabled(false);
    hamburgerMenuButton_->setVisible(false);
}

void PrimaryWindowController::unhideHomeToolBarButtons() {
    homeButton_->setEnabled(true);
    homeButton_->setVisible(true);
    userView_->setVisible(true);
    hamburgerMenuButton_->setEnabled(true);
    hamburgerMenuButton_->setVisible(true);
}

void PrimaryWindowController::setHamburgerMenuImageInactive() {
    toolbar_.setHamburgerMenuImageInactive();
    applyImages();
}

void PrimaryWindowController::updateUserImage() {
    const QString path = thumbnailsFolder_ + QStringLiteral("/user.png");
    QPixmap picture;
    if (QFile::exists(path)) {
        // A file that is not an image leaves the picture empty.
        if (picture.load(path)) picture = rounded(picture, kPictureSize, 4);
        userImageView_->setPixmap(picture);
        return;
    }
    userImageView_->setPixmap(apps::kavloPixmap(QStringLiteral("userProfileImage.png"),
                                                QSize(kPictureSize, kPictureSize), devicePixelRatioF()));
}

void PrimaryWindowController::closeEvent(QCloseEvent* event) {
    // Closing the window ends the application; nothing is sent or saved.
    event->accept();
}

}  // namespace kavlo::control
