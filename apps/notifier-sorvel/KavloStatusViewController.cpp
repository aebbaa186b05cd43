#include "apps/notifier-sorvel/KavloStatusViewController.h"

#include <QtGui/QEnterEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/core/StatusValues.h"
#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"

// The pictures live in this library's resources, which a static library must register itself.
static void initSorvelImages() { Q_INIT_RESOURCE(kavlo_sorvel_images); }

namespace kavlo::sorvel {

namespace {

const QColor kBorderGrey = QColor::fromRgbF(0.8588f, 0.8588f, 0.8588f);
const QColor kTitleGrey = QColor::fromRgbF(0.4f, 0.4f, 0.4f);
const QColor kUserTitleBackground = QColor::fromRgbF(0.945f, 0.945f, 0.945f);
const QColor kSectionTitleBackground = QColor::fromRgbF(0.984f, 0.984f, 0.984f);
const QColor kRingColour = QColor::fromRgbF(0.0f, 0.6823f, 0.5529f);
constexpr int kIconSize = 24;

QString rgb(const QColor& c) { return c.name(QColor::HexRgb); }

void named(QWidget* w, const char* outlet) {
    w->setObjectName(QString::fromLatin1(outlet));
    w->setAccessibleName(QString::fromLatin1(outlet));
}

QLabel* label(QWidget* parent, const char* outlet, apps::FontFace face, int size, const QColor& colour) {
    auto* l = new QLabel(parent);
    named(l, outlet);
    l->setFont(apps::kavloFont(face, size));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(rgb(colour)));
    l->setTextFormat(Qt::PlainText);
    return l;
}

QWidget* plain(QWidget* parent, const char* outlet, const QColor& colour, int height) {
    auto* w = new QWidget(parent);
    named(w, outlet);
    w->setAttribute(Qt::WA_StyledBackground);
    w->setStyleSheet(QStringLiteral("QWidget#%1 { background: %2; }").arg(QLatin1String(outlet), rgb(colour)));
    w->setFixedHeight(height);
    return w;
}

QWidget* sectionTitle(QWidget* parent, const char* outlet, const char* text, const QColor& background,
                      QLabel** titleLabel = nullptr, const char* labelOutlet = nullptr) {
    QWidget* w = plain(parent, outlet, background, 30);
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(14, 0, 14, 0);
    QLabel* l = label(w, labelOutlet ? labelOutlet : "", apps::FontFace::semiBold, 12, QColor(90, 90, 90));
    if (!labelOutlet) l->setObjectName(QString());
    l->setText(QString::fromUtf8(text));
    layout->addWidget(l);
    if (titleLabel) *titleLabel = l;
    return w;
}

QPixmap image(const std::string& name, const QWidget* w) {
    return apps::kavloPixmap(QString::fromStdString(name), QSize(kIconSize, kIconSize), w->devicePixelRatioF());
}

}  // namespace

KavloButtonView::KavloButtonView(const QString& outlet, QWidget* parent) : QWidget(parent) {
    setObjectName(outlet);
    setAccessibleName(outlet);
    setFixedSize(96, 28);
    setCursor(Qt::PointingHandCursor);
    titleView_ = new QLabel(QStringLiteral("Title"), this);
    titleView_->setObjectName(outlet + QStringLiteral("Title"));
    titleView_->setAlignment(Qt::AlignCenter);
    titleView_->setFont(apps::kavloFont(apps::FontFace::medium, 12));
    titleView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    setPressed(false);
}

void KavloButtonView::setTitle(const QString& title) { titleView_->setText(title); }

void KavloButtonView::resizeEvent(QResizeEvent*) {
    // The title is 20 high, centred as the button's own height allows.
    titleView_->setGeometry(0, (height() - 20) / 2, width(), 20);
}

void KavloButtonView::setPressed(bool pressed) {
    pressed_ = pressed;
    titleView_->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                                  .arg(pressed ? QStringLiteral("#ffffff") : rgb(kTitleGrey)));
    update();
}

void KavloButtonView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor fill = pressed_ ? buttonClickColor_ : buttonColor_;
    const QColor border = pressed_ ? buttonClickColor_ : kBorderGrey;
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
}

void KavloButtonView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    setPressed(true);
}

void KavloButtonView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    setPressed(false);
    if (delegate_) delegate_(this);
}

KavloHoverView::KavloHoverView(const QString& outlet, QWidget* parent) : QWidget(parent) {
    setObjectName(outlet);
    setAccessibleName(outlet);
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
}

void KavloHoverView::setBgColor(const QColor& colour) {
    bgColor_ = colour;
    current_ = colour;
    update();
}

void KavloHoverView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), current_);
}

void KavloHoverView::enterEvent(QEnterEvent*) {
    current_ = hoverColor_;
    update();
}

void KavloHoverView::leaveEvent(QEvent*) {
    // Back to white, whatever the row's own colour was.
    current_ = Qt::white;
    update();
}

VersionIconView::VersionIconView(const QString& outlet, QWidget* parent) : QLabel(parent) {
    setObjectName(outlet);
    setFixedSize(kIconSize, kIconSize);
}

void VersionIconView::setImage(const std::string& name) {
    image_ = QString::fromStdString(name);
    setPixmap(image(name, this));
}

void VersionIconView::setProgress(std::optional<double> fraction) {
    progress_ = fraction;
    setAccessibleDescription(fraction ? QString::number(*fraction, 'f', 3) : QString());
    update();
}

QImage VersionIconView::enlarged(int scale) const {
    QImage out(size() * scale, QImage::Format_ARGB32);
    out.fill(Qt::white);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    const QPixmap icon = apps::kavloPixmap(image_, size(), scale);
    p.drawPixmap(QRect(QPoint(0, 0), size()), icon);
    drawRing(p);
    return out;
}

void VersionIconView::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    drawRing(p);
}

void VersionIconView::drawRing(QPainter& p) const {
    if (!progress_) return;
    p.setPen(QPen(kRingColour, 2, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    // An oval inset by a point, from three o'clock clockwise to the fraction.
    const QRectF oval = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.drawArc(oval, 0, -static_cast<int>(*progress_ * 360.0 * 16.0));
}

KavloStatusViewController::KavloStatusViewController(const QString& user, Delegate delegate, bool fixAvailable,
                                                     QWidget* parent)
    : QWidget(parent),
      delegate_(std::move(delegate)),
      fixAvailable_(fixAvailable),
      now_([] { return apps::referenceTimeNow(); }) {
    static const bool registered = (initSorvelImages(), true);
    (void)registered;
    setObjectName(QStringLiteral("KavloStatusViewController"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#KavloStatusViewController { background: #ffffff; }"));
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The user title.
    column->addWidget(sectionTitle(this, "userTitlebgView", "", kUserTitleBackground, &userLabel_, "userLabel"));
    userLabel_->setFont(apps::kavloFont(apps::FontFace::bold, 13));
    userLabel_->setText(user);

    auto row = [&](KavloHoverView*& view, const char* outlet, QLabel*& icon, const char* iconOutlet,
                   QVBoxLayout*& texts, KavloButtonView*& button, const char* buttonOutlet) {
        view = new KavloHoverView(QString::fromLatin1(outlet), this);
        view->setFixedHeight(62);
        auto* h = new QHBoxLayout(view);
        h->setContentsMargins(14, 8, 14, 8);
        h->setSpacing(10);
        if (!icon) {
            icon = new QLabel(view);
            named(icon, iconOutlet);
            icon->setFixedSize(kIconSize, kIconSize);
        }
        h->addWidget(icon, 0, Qt::AlignVCenter);
        texts = new QVBoxLayout();
        texts->setSpacing(2);
        h->addLayout(texts, 1);
        button = new KavloButtonView(QString::fromLatin1(buttonOutlet), view);
        button->setDelegate([this](KavloButtonView* b) { didClickButton(b); });
        h->addWidget(button, 0, Qt::AlignVCenter);
        column->addWidget(view);
    };
    auto border = [&](const char* outlet) { column->addWidget(plain(this, outlet, kBorderGrey, 1)); };

    QVBoxLayout* texts = nullptr;
    row(userBgView_, "userBgView", accountIcon_, "accountIcon", texts, settingsButton_, "settingsButton");
    filterStatusLabel_ = label(userBgView_, "filterStatusLabel", apps::FontFace::semiBold, 13, QColor(40, 40, 40));
    texts->addStretch(1);
    texts->addWidget(filterStatusLabel_);
    texts->addStretch(1);
    border("titleBorder");

    column->addWidget(sectionTitle(this, "accountTitlebgView", "Account", kSectionTitleBackground));
    row(accountBgView_, "accountBgView", syncIcon_, "syncIcon", texts, syncButton_, "syncButton");
    syncStatusLabel_ = label(accountBgView_, "syncStatusLabel", apps::FontFace::semiBold, 13, QColor(40, 40, 40));
    syncTimeLabel_ = label(accountBgView_, "syncTimeLabel", apps::FontFace::regular, 11, QColor(120, 120, 120));
    texts->addStretch(1);
    texts->addWidget(syncStatusLabel_);
    texts->addWidget(syncTimeLabel_);
    texts->addStretch(1);
    border("accountBorder");

    column->addWidget(sectionTitle(this, "aboutTitlebgView", "About", kSectionTitleBackground));
    versionIcon_ = new VersionIconView(QStringLiteral("versionIcon"), this);
    QLabel* versionIcon = versionIcon_;
    row(aboutBgView_, "aboutBgView", versionIcon, "versionIcon", texts, checkUpdateButton_, "checkUpdateButton");
    aboutBgView_->setFixedHeight(76);
    versionLabel_ = label(aboutBgView_, "versionLabel", apps::FontFace::semiBold, 13, QColor(40, 40, 40));
    updateStatusLabel_ = label(aboutBgView_, "updateStatusLabel", apps::FontFace::regular, 12, QColor(70, 70, 70));
    // The caption and time of the last check, one line that goes as a whole when both hide.
    updateCheckRow_ = new QWidget(aboutBgView_);
    auto* checked = new QHBoxLayout(updateCheckRow_);
    checked->setContentsMargins(0, 0, 0, 0);
    checked->setSpacing(4);
    updateCheckLabel_ = label(updateCheckRow_, "updateCheckLabel", apps::FontFace::regular, 11, QColor(120, 120, 120));
    updateCheckLabel_->setText(QStringLiteral("Last checked:"));
    updateCheckTimeLabel_ =
        label(updateCheckRow_, "updateCheckTimeLabel", apps::FontFace::regular, 11, QColor(120, 120, 120));
    checked->addWidget(updateCheckLabel_);
    checked->addWidget(updateCheckTimeLabel_, 1);
    texts->addStretch(1);
    texts->addWidget(versionLabel_);
    texts->addWidget(updateStatusLabel_);
    texts->addWidget(updateCheckRow_);
    texts->addStretch(1);
    border("aboutBorder");

    // Long lines ("User Permission Required!", a long profile name) take a second line.
    for (QLabel* l : {filterStatusLabel_, syncStatusLabel_, updateStatusLabel_}) {
        l->setWordWrap(true);
        l->setMinimumWidth(0);
        l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    viewWillAppear();
}

void KavloStatusViewController::viewWillAppear() {
    settingsButton_->setTitle(QStringLiteral("Settings"));
    syncButton_->setTitle(QStringLiteral("Sync Now"));
    checkUpdateButton_->setTitle(QStringLiteral("Check Now"));
    showStatusForCurrentInfo(false);
}

void KavloStatusViewController::updateStatusViewWithStatusInfo(const KavloStatusViewInfo& info) {
    currentInfo_ = info;
    showStatusForCurrentInfo(false);
}

void KavloStatusViewController::refresh() { showStatusForCurrentInfo(true); }

void KavloStatusViewController::showStatusForCurrentInfo(bool refresh) {
    if (!currentInfo_) return;
    const StatusView v = sorvel::showStatusForCurrentInfo(*currentInfo_, refresh, now_(), fixAvailable_);
    auto text = [](QLabel* l, const std::string& t) { l->setText(QString::fromStdString(t)); };
    text(filterStatusLabel_, v.filterStatusLabel);
    settingsButton_->setTitle(QString::fromStdString(v.settingsButtonTitle));
    settingsButton_->setVisible(v.settingsButtonVisible);
    accountIcon_->setPixmap(image(v.accountIcon, this));
    text(syncStatusLabel_, v.syncStatusLabel);
    syncIcon_->setPixmap(image(v.syncIcon, this));
    syncTimeLabel_->setVisible(v.syncTimeLabel.has_value());
    if (v.syncTimeLabel) text(syncTimeLabel_, *v.syncTimeLabel);
    text(versionLabel_, v.versionLabel);
    text(updateStatusLabel_, v.updateStatusLabel);
    text(updateCheckTimeLabel_, v.updateCheckTimeLabel);
    updateCheckLabel_->setVisible(v.updateCheckVisible);
    updateCheckTimeLabel_->setVisible(v.updateCheckVisible);
    updateCheckRow_->setVisible(v.updateCheckVisible);
    versionIcon_->setImage(v.versionIcon);
    versionIcon_->setProgress(v.progressRing);
    checkUpdateButton_->setTitle(QString::fromStdString(v.updateButtonTitle));
    checkUpdateButton_->setButtonState(v.updateButtonState);
    if (v.aboutTint == StatusView::AboutTint::mint) aboutBgView_->setBgColor(kMint);
    if (v.aboutTint == StatusView::AboutTint::white) aboutBgView_->setBgColor(Qt::white);
}

void KavloStatusViewController::didClickButton(KavloButtonView* button) {
    if (!currentInfo_) return;
    PopoverButton which = PopoverButton::update;
    if (button == settingsButton_) which = PopoverButton::settings;
    if (button == syncButton_) which = PopoverButton::sync;
    const ButtonAction action = sorvel::didClickButton(which, button->buttonState(), *currentInfo_);
    if (action != ButtonAction::none && delegate_) delegate_(action, *currentInfo_);
}

}  // namespace kavlo::sorvel
