#include "apps/lock/LockPanels.h"

#include <unistd.h>

#include <QtCore/QEvent>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#ifdef KAVLO_LOCK_WEBENGINE
#include <QtWebEngineCore/QWebEngineHistory>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineWidgets/QWebEngineView>
#endif

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Style.h"
#include "apps/lock/LockWindow.h"
#include "apps/lock/core/Dashboard.h"
#include "apps/lock/core/LockLook.h"
#include "client/UIServiceCommands.h"
#include "platform/log/Log.h"

namespace kavlo::lock {

namespace {

using apps::FontFace;
using apps::kavloFont;
using apps::RGBColour;

constexpr RGBColour kAccent{49, 136, 244};
constexpr RGBColour kNoteText{63, 66, 96};
constexpr RGBColour kNoteField{237, 237, 242};
constexpr RGBColour kErrorText{214, 48, 49};

inline constexpr const char* kSentText = "Your grace time request has been sent";
inline constexpr const char* kFailedText = "Your grace time request could not be sent. Please try again.";

template <class W>
W* named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    widget->setAccessibleName(QString::fromLatin1(name));
    return widget;
}

QWidget* popUp(QWidget* parent, const char* name, int width, int height) {
    auto* box = named(new QWidget(parent), name);
    box->setAttribute(Qt::WA_StyledBackground, true);
    box->setStyleSheet(QStringLiteral("#%1 { background: white; border-radius: 20px; }").arg(QLatin1String(name)));
    box->setFixedSize(width, height);
    box->hide();
    return box;
}

QPushButton* filled(QWidget* parent, const char* name, const char* title, RGBColour colour) {
    auto* b = named(new QPushButton(QString::fromUtf8(title), parent), name);
    b->setFont(kavloFont(FontFace::bold, 14));
    b->setFixedHeight(40);
    apps::styleFilledButton(b, colour, RGBColour{255, 255, 255}, 20);
    return b;
}

QLabel* text(QWidget* parent, const char* name, const char* content, QFont font, RGBColour colour) {
    auto* l = named(new QLabel(QString::fromUtf8(content), parent), name);
    l->setFont(font);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignCenter);
    apps::styleLabel(l, colour);
    return l;
}

}  // namespace

#ifdef KAVLO_LOCK_WEBENGINE
// The dashboard's page: every navigation outside the dashboard's origin is refused, and so is
// every new window.
class DashboardPage : public QWebEnginePage {
public:
    DashboardPage(std::function<std::string()> dashboard, QObject* parent)
        : QWebEnginePage(parent), dashboard_(std::move(dashboard)) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        const std::string address = url.toString().toStdString();
        if (mayNavigate(dashboard_(), address)) return true;
        log::warn("Horalux: refused to leave the dashboard for ", url.scheme().toStdString(), "://",
                  url.host().toStdString());
        return false;
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    std::function<std::string()> dashboard_;
};

class DashboardView : public QWebEngineView {
public:
    explicit DashboardView(std::function<std::string()> dashboard, QWidget* parent) : QWebEngineView(parent) {
        setObjectName(QStringLiteral("webview"));
        setPage(new DashboardPage(std::move(dashboard), this));
        // No context menu: it offers "open in new window" and "view source".
        setContextMenuPolicy(Qt::NoContextMenu);
    }
};
#else
class DashboardView : public QWidget {};
#endif

struct LockPanels::ConnectionDelegate : ui::UIConnectionDelegate {
    std::function<void()> closed;
    void didCloseUIConnection(const std::shared_ptr<ui::UIConnection>&) override {
        if (closed) closed();
    }
};

LockPanels::LockPanels(LockWindow* window, LockPanelSettings settings, ExecutorPtr executor, bool dashboardOnly,
                       Hooks hooks)
    : QObject(window),
      window_(window),
      windowObject_(window),
      settings_(std::move(settings)),
      executor_(std::move(executor)),
      dashboardOnly_(dashboardOnly),
      hooks_(std::move(hooks)),
      delegate_(std::make_shared<ConnectionDelegate>()) {
    delegate_->closed = [this] { connection_.reset(); };
    QWidget* parent = window;

    // The grace-time request.
    gracePopUp_ = popUp(parent, "requestGraceTimePopUpView", 420, 330);
    auto* grace = new QVBoxLayout(gracePopUp_);
    grace->setContentsMargins(28, 24, 28, 24);
    grace->addWidget(text(gracePopUp_, "graceTimeTitleLabel", "Request Grace Time", kavloFont(FontFace::semiBold, 18),
                          RGBColour{33, 37, 41}));
    timeComboBox_ = named(new QComboBox(gracePopUp_), "timeComboBox");
    timeComboBox_->addItems({QStringLiteral("15 minutes"), QStringLiteral("30 minutes"), QStringLiteral("60 minutes")});
    timeComboBox_->setEditable(false);
    timeComboBox_->setFont(kavloFont(FontFace::medium, 14));
    grace->addWidget(timeComboBox_);
    textView_ = named(new QPlainTextEdit(gracePopUp_), "textView");
    textView_->setPlaceholderText(QStringLiteral("Add a note for your parent (optional)"));
    textView_->setFont(kavloFont(FontFace::medium, 14));
    textView_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border-radius: 10px; }")
                                 .arg(apps::cssColour(kNoteField), apps::cssColour(kNoteText)));
    grace->addWidget(textView_, 1);
    graceError_ = text(gracePopUp_, "graceTimeErrorLabel", kFailedText, kavloFont(FontFace::medium, 12), kErrorText);
    graceError_->hide();
    grace->addWidget(graceError_);
    auto* graceButtons = new QHBoxLayout();
    auto* graceClose = filled(gracePopUp_, "popUpCloseButton", "Cancel", RGBColour{150, 155, 165});
    sendButton_ = filled(gracePopUp_, "sendButton", "Send", kAccent);
    graceButtons->addWidget(graceClose);
    graceButtons->addWidget(sendButton_);
    grace->addLayout(graceButtons);
    connect(textView_, &QPlainTextEdit::textChanged, this, [this] {
        // At most 100 characters as the child sees them, typed or pasted.
        const std::string note = textView_->toPlainText().toStdString();
        const std::string cut = cutGraceNote(note);
        if (cut.size() == note.size()) return;
        textView_->setPlainText(QString::fromStdString(cut));
        textView_->moveCursor(QTextCursor::End);
    });
    connect(sendButton_, &QPushButton::clicked, this, [this] { sendGraceTime(); });
    connect(graceClose, &QPushButton::clicked, this, [this] { resetGraceTime(); });

    sentPopUp_ = popUp(parent, "requestSentPopUpView", 420, 170);
    auto* sent = new QVBoxLayout(sentPopUp_);
    sent->setContentsMargins(28, 24, 28, 24);
    sentText_ = text(sentPopUp_, "requestSentPopUpViewTextLabel", kSentText, kavloFont(FontFace::semiBold, 16),
                     RGBColour{33, 37, 41});
    sent->addWidget(sentText_);
    auto* sentClose = filled(sentPopUp_, "sentPopUpCloseButton", "OK", kAccent);
    sent->addWidget(sentClose);
    connect(sentClose, &QPushButton::clicked, this, [this] { resetGraceTime(); });

    // The log-out confirmation, inside the lock (a separate dialog would sit below the lock).
    logOutPopUp_ = popUp(parent, "logOutConfirmationView", 460, 210);
    auto* out = new QVBoxLayout(logOutPopUp_);
    out->setContentsMargins(28, 24, 28, 24);
    out->addWidget(text(logOutPopUp_, "logOutMessageLabel",
                        "Are you sure you want to quit all applications and log out now?",
                        kavloFont(FontFace::semiBold, 16), RGBColour{33, 37, 41}));
    out->addWidget(text(logOutPopUp_, "logOutInformativeLabel", "Choose your answer.", kavloFont(FontFace::regular, 14),
                        RGBColour{96, 104, 112}));
    auto* outButtons = new QHBoxLayout();
    auto* logOutButton = filled(logOutPopUp_, "logOutButton", "Log Out", RGBColour{214, 48, 49});
    auto* cancel = filled(logOutPopUp_, "cancelLogOutButton", "Cancel", RGBColour{150, 155, 165});
    outButtons->addWidget(logOutButton);
    outButtons->addWidget(cancel);
    out->addLayout(outButtons);
    connect(logOutButton, &QPushButton::clicked, this, [this] { logOut(); });
    connect(cancel, &QPushButton::clicked, this, [this] { logOutPopUp_->hide(); });

    // The dashboard: a navigation bar over the web area.
    navBar_ = named(new QWidget(parent), "navBarView");
    navBar_->setAttribute(Qt::WA_StyledBackground, true);
    navBar_->setStyleSheet(QStringLiteral("#navBarView { background: %1; }").arg(apps::cssColour(kAccent)));
    auto* nav = new QHBoxLayout(navBar_);
    nav->setContentsMargins(12, 6, 12, 6);
    auto navButton = [&](const char* name, const char* title) {
        auto* b = named(new QPushButton(QString::fromUtf8(title), navBar_), name);
        b->setFont(kavloFont(FontFace::bold, 14));
        apps::styleFlatButton(b, RGBColour{255, 255, 255});
        // Back and forward with no page to go to look it (the inactive icons).
        b->setStyleSheet(b->styleSheet() + QStringLiteral("QAbstractButton:disabled{color:rgba(255,255,255,90);}"));
        nav->addWidget(b);
        return b;
    };
    auto* close = navButton("closeButton", "Close");
    backButton_ = navButton("backButton", "\u2190");
    forwardButton_ = navButton("forwardButton", "\u2192");
    refreshButton_ = navButton("refreshButton", "\u21BB");
    webProgress_ = named(new QProgressBar(navBar_), "webProgress");
    webProgress_->setRange(0, 100);
    webProgress_->setTextVisible(false);
    webProgress_->setFixedHeight(4);
    webProgress_->hide();
    nav->addWidget(webProgress_, 1);
    nav->addStretch(1);
    navBar_->hide();
    webContainer_ = named(new QWidget(parent), "webContainerView");
    webContainer_->setLayout(new QVBoxLayout());
    webContainer_->layout()->setContentsMargins(0, 0, 0, 0);
    webContainer_->hide();
    connect(close, &QPushButton::clicked, this, [this] { closeDashboard(); });
#ifdef KAVLO_LOCK_WEBENGINE
    connect(backButton_, &QPushButton::clicked, this, [this] {
        if (web_) web_->back();
    });
    connect(forwardButton_, &QPushButton::clicked, this, [this] {
        if (web_) web_->forward();
    });
    connect(refreshButton_, &QPushButton::clicked, this, [this] {
        if (web_) web_->reload();
    });
#endif
    updateNavigation();
    window->installEventFilter(this);
    place();
}

LockPanels::~LockPanels() {
    delegate_->closed = nullptr;
    connection_.reset();
}

bool LockPanels::eventFilter(QObject* watched, QEvent* event) {
    // Compared as an object: while the window is being destroyed it is no LockWindow any more.
    if (watched == windowObject_ && event->type() == QEvent::Resize) place();
    return QObject::eventFilter(watched, event);
}

void LockPanels::place() {
    if (!window_) return;
    const QRect area = window_->rect();
    for (QWidget* box : {gracePopUp_, sentPopUp_, logOutPopUp_}) {
        box->move(area.center() - QPoint(box->width() / 2, box->height() / 2));
        box->raise();
    }
    navBar_->setGeometry(0, 0, area.width(), 48);
    webContainer_->setGeometry(0, 48, area.width(), std::max(0, area.height() - 48));
}

std::shared_ptr<ui::UIConnection> LockPanels::connection() {
    if (connection_) return connection_;
    ui::UIConnectionOptions options;
    options.commands = &ui::UICommandTable::horalux();
    options.hashPlaceholder = settings_.hashPlaceholder;
    options.mainQueue = executor_;
    // Only the service's own socket is told anything.
    options.expectedServiceOwner = settings_.serviceUid;
    connection_ =
        ui::UIConnection::initWithHostName(settings_.controlHost, settings_.controlPort, delegate_, executor_, options);
    return connection_;
}

void LockPanels::showGraceTime() {
    logOutPopUp_->hide();
    sentPopUp_->hide();
    graceError_->hide();
    place();
    gracePopUp_->show();
    gracePopUp_->raise();
    textView_->setFocus();
}

void LockPanels::sendGraceTime() {
    auto conn = connection();
    if (!conn) return;
    const std::string choice = timeComboBox_->currentText().toStdString();
    std::int64_t minutes = 0;
    try {
        minutes = std::stoll(graceTimeMinutes(choice));
    } catch (...) {
        return;
    }
    const std::string note = cutGraceNote(textView_->toPlainText().toStdString());
    log::info("TextView ", note);
    sendButton_->setEnabled(false);
    QPointer<LockPanels> self(this);
    ui::requestGraceTime(*conn, minutes, note, static_cast<std::int64_t>(::getuid()), [self](OptError error) {
        if (!self) return;
        self->sendButton_->setEnabled(true);
        if (error) {
            // Never shown as sent: the child can try again.
            log::warn("Horalux: the grace time request failed: ", error->localizedDescription());
            self->graceError_->show();
            return;
        }
        self->gracePopUp_->hide();
        self->sentText_->setText(QString::fromUtf8(kSentText));
        self->sentPopUp_->show();
        self->sentPopUp_->raise();
    });
}

void LockPanels::resetGraceTime() {
    timeComboBox_->setCurrentIndex(0);
    textView_->clear();
    graceError_->hide();
    sentText_->setText(QString::fromUtf8(kSentText));
    gracePopUp_->hide();
    sentPopUp_->hide();
}

void LockPanels::showLogOutConfirmation() {
    gracePopUp_->hide();
    sentPopUp_->hide();
    place();
    logOutPopUp_->show();
    logOutPopUp_->raise();
}

void LockPanels::logOut() {
    logOutPopUp_->hide();
    if (hooks_.resumeBrowsers) hooks_.resumeBrowsers();
    if (settings_.logOutCommand.empty() || settings_.logOutCommand.front().empty() ||
        settings_.logOutCommand.front().front() != '/')
        return;
    QStringList arguments;
    for (std::size_t i = 1; i < settings_.logOutCommand.size(); ++i)
        arguments << QString::fromStdString(settings_.logOutCommand[i]);
    arguments << QString::number(::getuid());
    log::info("Horalux: logging out");
    // An argv, never a shell; it ends this user's session and the lock with it.
    auto* process = new QProcess(this);
    process->setProcessChannelMode(QProcess::MergedChannels);
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->start(QString::fromStdString(settings_.logOutCommand.front()), arguments);
}

void LockPanels::openDashboard(bool orBase) {
    auto conn = connection();
    if (!conn) {
        if (orBase) setDashboardVisible(true);
        return;
    }
    QPointer<LockPanels> self(this);
    ui::getDashboardURL(*conn, static_cast<std::int64_t>(::getuid()),
                        [self, orBase](std::optional<std::string> url, OptError error) {
                            if (!self) return;
                            if (error || !url) {
                                if (orBase) self->setDashboardVisible(true);
                                return;
                            }
                            self->setDashboardVisible(true, url);
                        });
}

void LockPanels::setDashboardVisible(bool visible, const std::optional<std::string>& token) {
    if (!visible) {
#ifdef KAVLO_LOCK_WEBENGINE
        if (web_) web_->stop();
#endif
        navBar_->hide();
        webContainer_->hide();
        return;
    }
    dashboard_ = dashboardAddress(settings_.dashboardBase, token);
    place();
    navBar_->show();
    navBar_->raise();
    webContainer_->show();
    webContainer_->raise();
#ifdef KAVLO_LOCK_WEBENGINE
    if (!web_) {
        web_ = new DashboardView([this] { return dashboard_; }, webContainer_);
        webContainer_->layout()->addWidget(web_);
        connect(web_, &QWebEngineView::loadStarted, this, [this] {
            webProgress_->setValue(10);
            webProgress_->show();
        });
        connect(web_, &QWebEngineView::loadProgress, this, [this](int percent) { webProgress_->setValue(percent); });
        connect(web_, &QWebEngineView::loadFinished, this, [this](bool) {
            // A refused navigation ends a load too, the dashboard still shown: whatever the view
            // shows now is read again.
            if (web_) {
                QPointer<LockPanels> self(this);
                web_->page()->toPlainText([self](const QString& text) {
                    if (self) self->pageText_ = text;
                });
            }
            updateNavigation();
            webProgress_->setValue(0);
            webProgress_->hide();
        });
        connect(web_, &QWebEngineView::urlChanged, this, [this] { updateNavigation(); });
    }
    web_->load(QUrl(QString::fromStdString(dashboard_)));
#else
    log::warn("Horalux: built without a web engine; the dashboard cannot be shown");
#endif
    updateNavigation();
}

QByteArray LockPanels::pageReport() const {
    QJsonObject report;
#ifdef KAVLO_LOCK_WEBENGINE
    if (web_) {
        report[QStringLiteral("url")] = web_->url().toString();
        report[QStringLiteral("title")] = web_->title();
        report[QStringLiteral("text")] = pageText_;
    }
#endif
    return QJsonDocument(report).toJson(QJsonDocument::Compact);
}

void LockPanels::closeDashboard() {
    if (dashboardOnly_) {
        if (hooks_.dashboardClosedQuit) hooks_.dashboardClosedQuit();
        return;
    }
    setDashboardVisible(false);
}

void LockPanels::updateNavigation() {
#ifdef KAVLO_LOCK_WEBENGINE
    const bool back = web_ && web_->history()->canGoBack();
    const bool forward = web_ && web_->history()->canGoForward();
    const bool refresh = web_ && !web_->url().isEmpty();
#else
    const bool back = false, forward = false, refresh = false;
#endif
    backButton_->setEnabled(back);
    forwardButton_->setEnabled(forward);
    refreshButton_->setEnabled(refresh);
    backButton_->setAccessibleDescription(back ? QStringLiteral("backward_active")
                                               : QStringLiteral("backward_inactive"));
    forwardButton_->setAccessibleDescription(forward ? QStringLiteral("forward_active")
                                                     : QStringLiteral("forward_inactive"));
    refreshButton_->setAccessibleDescription(refresh ? QStringLiteral("refresh_active")
                                                     : QStringLiteral("refresh_inactive"));
}

}  // namespace kavlo::lock
