#include "apps/control/SignInViewController.h"

#include <algorithm>

#include <QtCore/QTimer>
#include <QtCore/QVariantAnimation>
#include <QtGui/QKeyEvent>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"
#include "apps/common/qt/Style.h"
#include "apps/control/ControlShell.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/ScreenWidgets.h"
#include "apps/control/core/ScreenIds.h"

namespace kavlo::control {

namespace {

constexpr int kCarouselWidth = 440;
constexpr int kFormWidth = 340;
constexpr int kFieldHeight = 40;

using widgets::named;

// The sign-in screen's labels do not wrap.
QLabel* label(QWidget* parent, const char* outlet, const QString& text, const QFont& font,
              const apps::RGBColour& colour) {
    return widgets::label(parent, outlet, text, font, colour, false);
}

QLineEdit* field(QWidget* parent, const char* outlet, const QString& placeholder) {
    auto* f = named(new QLineEdit(parent), outlet);
    f->setFixedHeight(kFieldHeight);
    f->setFont(apps::kavloRegularFontForSize14());
    f->setPlaceholderText(placeholder);
    apps::styleField(f);
    return f;
}

QPushButton* filledButton(QWidget* parent, const char* outlet, const QString& title) {
    auto* b = named(new QPushButton(title, parent), outlet);
    b->setFixedHeight(kFieldHeight);
    b->setFont(apps::kavloSemiBoldFontForSize14());
    apps::styleFilledButton(b, apps::colours::kAccent, apps::colours::kButtonTitle, 20);
    return b;
}

QWidget* dot(QWidget* parent, const char* outlet, bool current) {
    auto* d = named(new QWidget(parent), outlet);
    d->setFixedSize(current ? 22 : 8, 4);
    apps::styleBox(d, current ? apps::colours::kAccent : apps::colours::kPageDotIdle, 2);
    return d;
}

// The two dots of one page's indicator, the current page's drawn long.
QWidget* pageControl(QWidget* parent, const char* outlet, const char* first, const char* second, int current) {
    auto* w = named(new QWidget(parent), outlet);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(dot(w, first, current == 1));
    row->addWidget(dot(w, second, current == 2));
    return w;
}

}  // namespace

SignInViewController::SignInViewController(ControlShell& shell, std::optional<ui::LoginArguments> args)
    : ControlScreen(screen::kSignIn, shell) {
    SignInDependencies deps;
    deps.control = shell.control();
    deps.app = &shell.state();
    deps.navigator = &shell;
    deps.trust = shell.trust();
    deps.notifications = shell.notifications();
    deps.localAccountUids = [&shell] { return shell.localAccountUids(); };
    deps.ownUid = shell.ownUid();
    presenter_ = SignInPresenter::create(std::move(deps), this, std::move(args));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(buildCarousel());
    row->addStretch(1);
    row->addWidget(buildForm());
    row->addStretch(1);

    presenter_->viewDidLoad();
    // Asked before the screen is shown as well as when it appears.
    presenter_->updateInterface();
}

SignInViewController::~SignInViewController() = default;

QWidget* SignInViewController::buildCarousel() {
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("carouselPanel"));
    panel->setFixedWidth(kCarouselWidth);
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(QStringLiteral("QWidget#carouselPanel{background:#F3F7FD;}"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 24, 0, 28);
    column->setSpacing(12);

    colViewScrollView_ = named(new QScrollArea(panel), "colViewScrollView");
    colViewScrollView_->setFrameShape(QFrame::NoFrame);
    colViewScrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    colViewScrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    colViewScrollView_->setWidgetResizable(false);
    colViewScrollView_->setStyleSheet(QStringLiteral("background:transparent;"));
    colView_ = named(new QWidget(), "colView");
    colView_->setFocusPolicy(Qt::StrongFocus);
    auto* pagesRow = new QHBoxLayout(colView_);
    pagesRow->setContentsMargins(0, 0, 0, 0);
    pagesRow->setSpacing(0);
    for (int i = 0; i < 2; ++i) {
        const CarouselPage& page = kCarouselPages[i];
        auto* item = new QWidget(colView_);
        item->setObjectName(QStringLiteral("ColViewItem%1").arg(i + 1));
        item->setFixedWidth(kCarouselWidth);
        auto* itemColumn = new QVBoxLayout(item);
        itemColumn->setContentsMargins(36, 10, 36, 0);
        itemColumn->setSpacing(14);
        auto* image = new QLabel(item);
        image->setObjectName(QStringLiteral("landingImage"));
        image->setPixmap(apps::kavloPixmap(QString::fromLatin1(page.image), QSize(360, 240), devicePixelRatioF()));
        image->setAlignment(Qt::AlignCenter);
        auto* main = label(item, "mainText", QString::fromUtf8(page.mainText), apps::kavloSemiBoldFontForSize14(),
                           apps::colours::kText);
        main->setAlignment(Qt::AlignCenter);
        auto* description = label(item, "descriptionText", QString::fromUtf8(page.description),
                                  apps::kavloRegularFontForSize11(), apps::colours::kSecondaryText);
        description->setAlignment(Qt::AlignCenter);
        description->setWordWrap(true);
        itemColumn->addWidget(image);
        itemColumn->addWidget(main);
        itemColumn->addWidget(description);
        itemColumn->addStretch(1);
        pagesRow->addWidget(item);
        pages_[i] = item;
    }
    colView_->setFixedSize(2 * kCarouselWidth, 420);
    colViewScrollView_->setWidget(colView_);
    colViewScrollView_->setFixedHeight(420);
    colViewScrollView_->viewport()->installEventFilter(this);
    colView_->installEventFilter(this);

    // The end of a live scroll: the wheel has been still for a moment.
    scrollEnd_ = new QTimer(this);
    scrollEnd_->setSingleShot(true);
    scrollEnd_->setInterval(150);
    QObject::connect(scrollEnd_, &QTimer::timeout, this, [this] { carouselScrolled(); });
    pageAnimation_ = new QVariantAnimation(this);
    pageAnimation_->setDuration(500);
    pageAnimation_->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(pageAnimation_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& v) { colViewScrollView_->horizontalScrollBar()->setValue(v.toInt()); });

    pageControlOneView_ =
        pageControl(panel, "pageControlOneView", "pageOneIndicatorOneView", "pageTwoIndicatorOneView", 1);
    pageControlTwoView_ =
        pageControl(panel, "pageControlTwoView", "pageOneIndicatorTwoView", "pageTwoIndicatorTwoView", 2);
    pageControlTwoView_->hide();
    column->addWidget(colViewScrollView_);
    column->addStretch(1);
    column->addWidget(pageControlOneView_, 0, Qt::AlignHCenter);
    column->addWidget(pageControlTwoView_, 0, Qt::AlignHCenter);
    return panel;
}

QWidget* SignInViewController::buildForm() {
    auto* form = new QWidget(this);
    form->setObjectName(QStringLiteral("formPanel"));
    form->setFixedWidth(kFormWidth);
    auto* stack = new QVBoxLayout(form);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addStretch(1);

    // The sign-in group.
    signInGroup_ = new QWidget(form);
    signInGroup_->setObjectName(QStringLiteral("signInGroup"));
    auto* column = new QVBoxLayout(signInGroup_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    loginTitleHeading_ = label(signInGroup_, "loginTitleHeading", QString::fromLatin1(text::kHeadingSetUp),
                               apps::kavloSemiBoldFontForSize20(), apps::colours::kText);
    emailLabel_ = label(signInGroup_, "emailLabel", QStringLiteral("Email"), apps::kavloRegularFontForSize12(),
                        apps::colours::kSecondaryText);
    emailTextField_ = field(signInGroup_, "emailTextField", QStringLiteral("you@example.com"));
    passwordLabel_ = label(signInGroup_, "passwordLabel", QStringLiteral("Password"), apps::kavloRegularFontForSize12(),
                           apps::colours::kSecondaryText);
    auto* passwordBox = new QWidget(signInGroup_);
    passwordBox->setFixedHeight(kFieldHeight);
    auto* passwordStack = new QGridLayout(passwordBox);
    passwordStack->setContentsMargins(0, 0, 0, 0);
    passwordTextField_ = field(passwordBox, "passwordTextField", QString());
    passwordTextField_->setEchoMode(QLineEdit::Password);
    passwordTextField_->setTextMargins(0, 0, 30, 0);
    revealPasswordTextField_ = field(passwordBox, "revealPasswordTextField", QString());
    revealPasswordTextField_->setTextMargins(0, 0, 30, 0);
    passwordStack->addWidget(revealPasswordTextField_, 0, 0);
    passwordStack->addWidget(passwordTextField_, 0, 0);
    revealPasswordButton_ = named(new QToolButton(passwordBox), "revealPasswordButton");
    revealPasswordButton_->setIconSize(QSize(20, 20));
    revealPasswordButton_->setCursor(Qt::PointingHandCursor);
    revealPasswordButton_->setStyleSheet(QStringLiteral("QToolButton{border:none;background:transparent;}"));
    revealPasswordButton_->setFixedSize(28, 28);
    passwordStack->addWidget(revealPasswordButton_, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
    passwordStack->setColumnMinimumWidth(0, kFormWidth);
    forgotPasswordButton_ =
        named(new QPushButton(QString::fromLatin1(text::kForgotPassword), signInGroup_), "forgotPasswordButton");
    forgotPasswordButton_->setFont(apps::kavloMediumFontForSize14());
    apps::styleFlatButton(forgotPasswordButton_, apps::colours::kAccent);
    errorMessageLabel_ =
        label(form, "errorMessageLabel", QString(), apps::kavloRegularFontForSize12(), apps::colours::kError);
    errorMessageLabel_->setWordWrap(true);
    errorMessageLabel_->setMinimumHeight(18);
    // The line keeps its place while hidden, so nothing below it moves when a message comes.
    QSizePolicy keep = errorMessageLabel_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    errorMessageLabel_->setSizePolicy(keep);
    loginButtonProperty_ = filledButton(signInGroup_, "loginButtonProperty", QString::fromLatin1(text::kLogin));
    progressIndicator_ = named(new QProgressBar(signInGroup_), "progressIndicator");
    progressIndicator_->setRange(0, 0);
    progressIndicator_->setTextVisible(false);
    progressIndicator_->setFixedHeight(4);
    progressIndicator_->setStyleSheet(
        QStringLiteral("QProgressBar{background:%1;border:none;border-radius:2px;}"
                       "QProgressBar::chunk{background:%2;border-radius:2px;}")
            .arg(apps::cssColour(apps::colours::kFieldBorder), apps::cssColour(apps::colours::kAccent)));
    tryAgainButtonProperty_ =
        filledButton(signInGroup_, "tryAgainButtonProperty", QString::fromLatin1(text::kTryAgain));
    auto* signUpRow = new QWidget(signInGroup_);
    auto* signUpLayout = new QHBoxLayout(signUpRow);
    signUpLayout->setContentsMargins(0, 0, 0, 0);
    signUpLayout->setSpacing(6);
    noAccountText_ = label(signUpRow, "noAccountText", QStringLiteral("Don't have an account?"),
                           apps::kavloMediumFontForSize14(), apps::colours::kSecondaryText);
    signUpButtonProperty_ =
        named(new QPushButton(QString::fromLatin1(text::kSignUp), signUpRow), "signUpButtonProperty");
    signUpButtonProperty_->setFont(apps::kavloSemiBoldFontForSize16());
    apps::styleFlatButton(signUpButtonProperty_, apps::colours::kAccent);
    signUpLayout->addStretch(1);
    signUpLayout->addWidget(noAccountText_);
    signUpLayout->addWidget(signUpButtonProperty_);
    signUpLayout->addStretch(1);

    column->addWidget(loginTitleHeading_);
    column->addSpacing(16);
    column->addWidget(emailLabel_);
    column->addWidget(emailTextField_);
    column->addSpacing(8);
    column->addWidget(passwordLabel_);
    column->addWidget(passwordBox);
    column->addWidget(forgotPasswordButton_, 0, Qt::AlignRight);
    column->addSpacing(10);
    column->addWidget(loginButtonProperty_);
    column->addWidget(progressIndicator_);
    column->addWidget(tryAgainButtonProperty_);
    column->addWidget(errorMessageLabel_);
    column->addSpacing(14);
    column->addWidget(signUpRow);

    // The reset group, in the same place.
    resetGroup_ = new QWidget(form);
    resetGroup_->setObjectName(QStringLiteral("resetGroup"));
    auto* reset = new QVBoxLayout(resetGroup_);
    reset->setContentsMargins(0, 0, 0, 0);
    reset->setSpacing(6);
    forgotPasswordHeading_ = label(resetGroup_, "forgotPasswordHeading", QStringLiteral("Reset your password"),
                                   apps::kavloSemiBoldFontForSize20(), apps::colours::kText);
    forgotPasswordResetLinkText_ =
        label(resetGroup_, "forgotPasswordResetLinkText",
              QStringLiteral("Enter the email address of your account and we will send you a link to reset your "
                             "password."),
              apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText);
    forgotPasswordResetLinkText_->setWordWrap(true);
    forgotPasswordEmailLabel_ = label(resetGroup_, "forgotPasswordEmailLabel", QStringLiteral("Email"),
                                      apps::kavloRegularFontForSize12(), apps::colours::kSecondaryText);
    forgotPasswordEmailTextField_ =
        field(resetGroup_, "forgotPasswordEmailTextField", QStringLiteral("you@example.com"));
    sendLinkButtonProperty_ = filledButton(resetGroup_, "sendLinkButtonProperty", QStringLiteral("Send Link"));
    reset->addWidget(forgotPasswordHeading_);
    reset->addSpacing(8);
    reset->addWidget(forgotPasswordResetLinkText_);
    reset->addSpacing(12);
    reset->addWidget(forgotPasswordEmailLabel_);
    reset->addWidget(forgotPasswordEmailTextField_);
    reset->addSpacing(16);
    reset->addWidget(sendLinkButtonProperty_);
    resetGroup_->hide();

    stack->addWidget(signInGroup_);
    stack->addWidget(resetGroup_);
    stack->addStretch(1);
    signInColumn_ = column;
    resetColumn_ = reset;

    // The masked and the clear field hold the same text, whichever is typed into.
    QObject::connect(passwordTextField_, &QLineEdit::textEdited, revealPasswordTextField_, &QLineEdit::setText);
    QObject::connect(revealPasswordTextField_, &QLineEdit::textEdited, passwordTextField_, &QLineEdit::setText);
    auto login = [this] {
        presenter_->loginPressed(emailTextField_->text().toStdString(), passwordTextField_->text().toStdString());
    };
    QObject::connect(loginButtonProperty_, &QPushButton::clicked, this, login);
    QObject::connect(passwordTextField_, &QLineEdit::returnPressed, this, login);
    QObject::connect(revealPasswordTextField_, &QLineEdit::returnPressed, this, login);
    QObject::connect(emailTextField_, &QLineEdit::returnPressed, this, [this] {
        (presenter_->state().passwordSecure ? passwordTextField_ : revealPasswordTextField_)->setFocus();
    });
    QObject::connect(revealPasswordButton_, &QToolButton::clicked, this,
                     [this] { presenter_->revealPasswordToggled(); });
    QObject::connect(tryAgainButtonProperty_, &QPushButton::clicked, this, [this] { presenter_->tryAgainPressed(); });
    QObject::connect(forgotPasswordButton_, &QPushButton::clicked, this,
                     [this] { presenter_->forgotPasswordPressed(); });
    QObject::connect(sendLinkButtonProperty_, &QPushButton::clicked, this,
                     [this] { presenter_->sendLinkClicked(forgotPasswordEmailTextField_->text().toStdString()); });
    QObject::connect(forgotPasswordEmailTextField_, &QLineEdit::returnPressed, sendLinkButtonProperty_,
                     &QPushButton::click);
    QObject::connect(signUpButtonProperty_, &QPushButton::clicked, this,
                     [this] { shell_.openURL(shell_.settings().signUpURL()); });
    return form;
}

void SignInViewController::sessionExpired() {
    presenter_->enableSignUpAccount(false);
    presenter_->showErrorMessage(std::string(text::kSessionExpired));
}

void SignInViewController::appeared() {
    presenter_->viewWillAppear();
    shown_ = true;
    PrimaryWindowController& window = shell_.window();
    window.hideBackButton();
    window.hideHomeToolBarButtons();
    render(presenter_->state());
    emailTextField_->setFocus();
}

void SignInViewController::handle(NavEvent event) {
    // Only the back button is answered here: it leaves the reset group.
    if (event == NavEvent::goBack) presenter_->goBack();
}

void SignInViewController::render(const SignInViewState& s) {
    loginTitleHeading_->setText(QString::fromStdString(s.heading));
    noAccountText_->setVisible(s.signUpShown);
    signUpButtonProperty_->setVisible(s.signUpShown);
    signUpButtonProperty_->setEnabled(s.signUpShown);
    loginButtonProperty_->setText(QString::fromStdString(s.loginTitle));
    loginButtonProperty_->setVisible(s.loginShown);
    loginButtonProperty_->setEnabled(s.loginEnabled);
    errorMessageLabel_->setText(s.message ? QString::fromStdString(*s.message) : QString());
    errorMessageLabel_->setVisible(s.message.has_value());
    const bool ordinary = s.message && *s.message == text::kLoggingIn;
    apps::styleLabel(errorMessageLabel_, ordinary ? apps::colours::kSecondaryText : apps::colours::kError);
    progressIndicator_->setVisible(s.progressShown);
    tryAgainButtonProperty_->setVisible(s.tryAgainShown);
    tryAgainButtonProperty_->setEnabled(s.tryAgainShown);
    signInGroup_->setVisible(!s.resetGroup);
    resetGroup_->setVisible(s.resetGroup);
    // The one message line sits under the button of the group shown.
    QVBoxLayout* home = s.resetGroup ? resetColumn_ : signInColumn_;
    if (home->indexOf(errorMessageLabel_) < 0) {
        (s.resetGroup ? signInColumn_ : resetColumn_)->removeWidget(errorMessageLabel_);
        errorMessageLabel_->setParent(s.resetGroup ? resetGroup_ : signInGroup_);
        home->insertWidget(home->indexOf(s.resetGroup ? static_cast<QWidget*>(sendLinkButtonProperty_)
                                                      : static_cast<QWidget*>(tryAgainButtonProperty_)) +
                               1,
                           errorMessageLabel_);
    }

    const bool secureBefore = passwordTextField_->isVisible() || !revealPasswordTextField_->isVisible();
    if (secureBefore != s.passwordSecure) {
        if (s.passwordSecure) passwordTextField_->setText(revealPasswordTextField_->text());
        else revealPasswordTextField_->setText(passwordTextField_->text());
    }
    passwordTextField_->setVisible(s.passwordSecure);
    passwordTextField_->setEnabled(s.passwordSecure);
    passwordTextField_->setReadOnly(!s.passwordSecure);
    revealPasswordTextField_->setVisible(!s.passwordSecure);
    revealPasswordTextField_->setEnabled(!s.passwordSecure);
    revealPasswordTextField_->setReadOnly(s.passwordSecure);
    revealPasswordButton_->setIcon(
        apps::kavloIcon(s.passwordSecure ? QStringLiteral("iconEye.png") : QStringLiteral("iconEyeHide.png")));
    revealPasswordButton_->raise();

    pageControlOneView_->setVisible(s.page == 1);
    pageControlTwoView_->setVisible(s.page == 2);
    if (shown_) {
        if (s.backShown) shell_.window().unhideBackButton();
        else shell_.window().hideBackButton();
    }
}

void SignInViewController::setCredentialFields(const std::string& email, const std::string& password) {
    emailTextField_->setText(QString::fromStdString(email));
    passwordTextField_->setText(QString::fromStdString(password));
    revealPasswordTextField_->setText(QString::fromStdString(password));
}

void SignInViewController::scrollToPage(int page, bool animated) {
    const int target = (page - 1) * colViewScrollView_->viewport()->width();
    QScrollBar* bar = colViewScrollView_->horizontalScrollBar();
    if (!animated) {
        bar->setValue(target);
        colView_->setAccessibleDescription(QStringLiteral("page %1").arg(page));
        return;
    }
    settling_ = true;
    colView_->setAccessibleDescription(QString());
    pageAnimation_->stop();
    pageAnimation_->setStartValue(bar->value());
    pageAnimation_->setEndValue(target);
    pageAnimation_->start();
    QObject::connect(
        pageAnimation_, &QVariantAnimation::finished, this,
        [this] {
            settling_ = false;
            colView_->setAccessibleDescription(QStringLiteral("page %1").arg(presenter_->state().page));
        },
        Qt::SingleShotConnection);
}

void SignInViewController::carouselScrolled() {
    const double x = colViewScrollView_->horizontalScrollBar()->value();
    const double width = colViewScrollView_->viewport()->width();
    presenter_->scrollViewDidEndScrolling(x, width);
    scrollToPage(presenter_->state().page, true);
}

bool SignInViewController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel && !settling_) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        const QPoint delta = wheel->angleDelta();
        const int step = delta.x() != 0 ? delta.x() : delta.y();
        QScrollBar* bar = colViewScrollView_->horizontalScrollBar();
        bar->setValue(bar->value() - step);
        scrollEnd_->start();
        return true;
    }
    if (event->type() == QEvent::KeyPress && watched == colView_) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Right || key == Qt::Key_Left) {
            // The keyboard's way through the pages: a scroll that ends on the next page.
            QScrollBar* bar = colViewScrollView_->horizontalScrollBar();
            const int width = colViewScrollView_->viewport()->width();
            bar->setValue(std::clamp(bar->value() + (key == Qt::Key_Right ? width : -width), 0, bar->maximum()));
            carouselScrolled();
            return true;
        }
    }
    return ControlScreen::eventFilter(watched, event);
}

void SignInViewController::resizeEvent(QResizeEvent* event) {
    ControlScreen::resizeEvent(event);
    if (colViewScrollView_) scrollToPage(presenter_->state().page, false);
}

}  // namespace kavlo::control
