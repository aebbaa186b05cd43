#include "apps/control-sorvel/SettingsPageView.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>

#include <cmath>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"
#include "apps/common/qt/Style.h"
#include "apps/control-sorvel/MappingStrip.h"
#include "apps/control-sorvel/core/ProfileChooserPresenter.h"

namespace kavlo::sorvel {

namespace {

constexpr double kAreaWidth = 520;
constexpr double kAreaHeight = 86;
constexpr apps::RGBColour kCaption{84.92, 84.92, 84.92};
constexpr apps::RGBColour kUninstallTitle{180.03, 180.03, 180.03};

template <class W>
W* named(W* w, const char* name) {
    w->setObjectName(QString::fromLatin1(name));
    w->setAccessibleName(w->objectName());
    return w;
}

void outlined(QPushButton* b, const char* title) {
    b->setText(QString::fromLatin1(title));
    b->setFont(apps::kavloFont(apps::FontFace::bold, 16));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        QStringLiteral("QPushButton{background:white;color:%1;border:2px solid %1;}").arg(apps::cssColour(kGreen)));
}

}  // namespace

SettingsViewController::SettingsViewController(std::shared_ptr<SettingsPagePresenter> presenter, QWidget* parent)
    : QWidget(parent), presenter_(std::move(presenter)) {
    loadSorvelScreenImages();
    setObjectName(QStringLiteral("SettingsViewController"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#SettingsViewController{background:white;}"));
    resize(680, 430);

    struct Row {
        SorvelSwitch which;
        const char* switchName;
        const char* labelName;
        const char* caption;
    };
    const Row rows[] = {
        {SorvelSwitch::notifier, "notifierSwitch", "notifierLabel", text::kNotifierCaption},
        {SorvelSwitch::checkUpdates, "checkUpdateSwitch", "checkUpdateLabel", text::kCheckUpdateCaption},
        {SorvelSwitch::downloadUpdates, "downloadUpdateSwitch", "downloadUpdateLabel", text::kDownloadUpdateCaption},
        {SorvelSwitch::sendDiagnostics, "sendDiagnosticsSwitch", "sendDiagnosticsLabel", text::kSendDiagnosticsCaption},
        {SorvelSwitch::staging, "useStagingSwitch", "useStagingLabel", text::kUseStagingCaption},
    };
    const QFont captionFont = apps::kavloFont(apps::FontFace::regular, 16);
    int y = 40;
    for (const Row& r : rows) {
        const auto i = static_cast<std::size_t>(r.which);
        auto* caption = named(new QLabel(QString::fromLatin1(r.caption), this), r.labelName);
        caption->setFont(captionFont);
        apps::styleLabel(caption, kCaption);
        caption->setGeometry(80, y, 420, 30);
        auto* toggle = named(new QPushButton(this), r.switchName);
        toggle->setFlat(true);
        toggle->setIconSize(QSize(44, 24));
        toggle->setCursor(Qt::PointingHandCursor);
        toggle->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;}"));
        toggle->setGeometry(540, y + 3, 44, 24);
        const SorvelSwitch which = r.which;
        QObject::connect(toggle, &QPushButton::clicked, this, [this, which] { presenter_->switchPressed(which); });
        switches_[i] = toggle;
        captions_[i] = caption;
        if (!SettingsPagePresenter::switchVisible(r.which)) {
            toggle->hide();
            caption->hide();
        } else {
            y += 50;
        }
    }

    uninstallConfirmView_ = named(new QWidget(this), "uninstallConfirmView");
    uninstallConfirmView_->setGeometry(80, y + 30, static_cast<int>(kAreaWidth), static_cast<int>(kAreaHeight));
    uninstallButton_ =
        named(new QPushButton(QString::fromLatin1(text::kUninstallKavlo), uninstallConfirmView_), "uninstallButton");
    uninstallButton_->setFont(apps::kavloFont(apps::FontFace::semiBold, 15));
    uninstallButton_->setCursor(Qt::PointingHandCursor);
    uninstallButton_->setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;color:%1;}")
                                        .arg(apps::cssColour(kUninstallTitle)));
    uninstallButton_->setGeometry(qtRect({160, 26, 200, 30}, kAreaHeight));
    uninstallStatusLabel_ = named(new QLabel(uninstallConfirmView_), "uninstallStatusLabel");
    uninstallStatusLabel_->setFont(apps::kavloFont(apps::FontFace::medium, 14));
    uninstallStatusLabel_->setAlignment(Qt::AlignCenter);
    apps::styleLabel(uninstallStatusLabel_, kCaption);
    uninstallYes_ = named(new QPushButton(uninstallConfirmView_), "uninstallYes");
    uninstallNo_ = named(new QPushButton(uninstallConfirmView_), "uninstallNo");
    uninstallOk_ = named(new QPushButton(uninstallConfirmView_), "uninstallOk");
    outlined(uninstallYes_, text::kYes);
    outlined(uninstallNo_, text::kNo);
    // Under the question.
    uninstallNo_->setGeometry(qtRect({150, 0, 100, 26}, kAreaHeight));
    uninstallYes_->setGeometry(qtRect({270, 0, 100, 26}, kAreaHeight));
    uninstallProgress_ = named(new QProgressBar(uninstallConfirmView_), "uninstallProgress");
    uninstallProgress_->setRange(0, static_cast<int>(kUninstallBarMaximum));
    uninstallProgress_->setTextVisible(false);
    uninstallProgress_->setStyleSheet(QStringLiteral("QProgressBar{background:%1;border:none;border-radius:4px;}"
                                                     "QProgressBar::chunk{background:%2;border-radius:4px;}")
                                          .arg(apps::cssColour(apps::colours::kDivider), apps::cssColour(kGreen)));

    QObject::connect(uninstallButton_, &QPushButton::clicked, this, [this] { presenter_->uninstallPressed(); });
    QObject::connect(uninstallYes_, &QPushButton::clicked, this, [this] { presenter_->uninstallYesPressed(); });
    QObject::connect(uninstallNo_, &QPushButton::clicked, this, [this] { presenter_->uninstallNoPressed(); });
    QObject::connect(uninstallOk_, &QPushButton::clicked, this, [this] { presenter_->uninstallOkPressed(); });
    presenter_->onChanged = [this] { render(); };
    render();
}

void SettingsViewController::render() {
    for (std::size_t i = 0; i < kSorvelSwitchCount; ++i) {
        const bool on = presenter_->switchOn(static_cast<SorvelSwitch>(i));
        switches_[i]->setIcon(apps::kavloIcon(QString::fromLatin1(on ? "icn_toggle_on.png" : "icn_toggle_off.png")));
        switches_[i]->setAccessibleDescription(on ? QStringLiteral("on") : QStringLiteral("off"));
    }
    const UninstallArea& a = presenter_->uninstall();
    uninstallButton_->setVisible(a.buttonShown);
    uninstallStatusLabel_->setVisible(a.labelShown);
    uninstallStatusLabel_->setText(QString::fromStdString(a.label));
    uninstallStatusLabel_->setGeometry(qtRect(a.labelFrame, kAreaHeight));
    uninstallYes_->setVisible(a.yesShown);
    uninstallNo_->setVisible(a.noShown);
    outlined(uninstallOk_, a.okTitle.c_str());
    uninstallOk_->setGeometry(qtRect(a.okFrame, kAreaHeight));
    uninstallOk_->setVisible(a.okShown);
    uninstallProgress_->setGeometry(qtRect(a.barFrame, kAreaHeight));
    uninstallProgress_->setVisible(a.barShown);
    uninstallProgress_->setValue(static_cast<int>(std::lround(a.bar)));
}

void SettingsViewController::backPressed() {
    if (onClosed) onClosed();
}

}  // namespace kavlo::sorvel
