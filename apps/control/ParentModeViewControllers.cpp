#include "apps/control/ParentModeViewControllers.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"
#include "apps/common/qt/SmallViews.h"
#include "apps/common/qt/Style.h"
#include "apps/control/ControlShell.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/core/ScreenIds.h"

namespace kavlo::control {

namespace {

constexpr int kRadioSize = 20;

QLineEdit* durationField(QWidget* parent, const char* outlet, const char* placeholder, apps::NumberField kind) {
    auto* f = parts::named(new QLineEdit(parent), outlet);
    f->setFont(apps::kavloMediumFontForSize14());
    f->setFixedSize(90, 36);
    f->setPlaceholderText(QString::fromUtf8(placeholder));
    f->setValidator(new apps::PartialNumberValidator(kind, f));
    apps::styleField(f);
    return f;
}

}  // namespace

// --- Enabling ----------------------------------------------------------------------------------

EnablingParentModeViewController::EnablingParentModeViewController(ControlShell& shell)
    : ControlScreen(screen::kEnablingParentMode, shell) {
    presenter_ = EnablingParentModePresenter::create(shell.parentModeDependencies(), [this] { render(); });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(80, 36, 80, 40);
    column->setSpacing(10);
    auto* heading = parts::label(this, "enablingParentModeHeadingLabel", QString::fromUtf8(text::kEnablingHeading),
                                 apps::kavloSemiBoldFontForSize20());
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    auto* sub = parts::label(this, "subHeadingLabel", QString::fromUtf8(text::kEnablingSubheading),
                             apps::kavloRegularFontForSize14(), apps::colours::kSecondaryText, true);
    sub->setAlignment(Qt::AlignCenter);
    column->addWidget(sub);
    column->addSpacing(16);
    auto* howLong =
        parts::label(this, "howLongTextLabel", QString::fromUtf8(text::kHowLong), apps::kavloSemiBoldFontForSize16());
    column->addWidget(howLong, 0, Qt::AlignHCenter);
    column->addSpacing(6);

    auto* options = new QWidget(this);
    auto* rows = new QVBoxLayout(options);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(12);
    for (int i = 0; i < 5; ++i) {
        const DurationOption& o = kDurationOptions[i];
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        radios_[i] = parts::named(new apps::CustomClickableImageView(options), o.radio);
        radios_[i]->setFixedSize(kRadioSize, kRadioSize);
        radios_[i]->installEventFilter(this);
        optionLabels_[i] =
            parts::label(options, o.label, QString::fromUtf8(o.title), apps::kavloRegularFontForSize14());
        optionLabels_[i]->installEventFilter(this);
        row->addWidget(radios_[i]);
        row->addWidget(optionLabels_[i]);
        if (o.option == 3) {
            row->addSpacing(12);
            hoursTextField_ = durationField(options, "hoursTextField", text::kHours, apps::NumberField::hours);
            minutesTextField_ = durationField(options, "minutesTextField", text::kMinutes, apps::NumberField::minutes);
            row->addWidget(hoursTextField_);
            row->addWidget(minutesTextField_);
        }
        row->addStretch(1);
        rows->addLayout(row);
    }
    options->setFixedWidth(400);
    column->addWidget(options, 0, Qt::AlignHCenter);
    column->addSpacing(18);
    errorLine_ = parts::errorLine(this, "errorMessageLabel");
    column->addWidget(errorLine_);
    enableButton_ = parts::primaryButton(this, "enableButtonProperty", QString::fromUtf8(text::kEnable),
                                         apps::kavloSemiBoldFontForSize14());
    enableButton_->setFixedWidth(200);
    connect(enableButton_, &QPushButton::clicked, this, [this] {
        presenter_->enableButtonPressed(hoursTextField_->text().toStdString(), minutesTextField_->text().toStdString());
    });
    column->addWidget(enableButton_, 0, Qt::AlignHCenter);
    column->addStretch(1);

    noChild_ = parts::makePopUp(this, {"noChildMappedPopUpView", "noChildMappedPopUpViewTextLabel",
                                       "noChildMappedPopUpViewOkButton", text::kOk});
    noChild_.text->setText(QString::fromUtf8(text::kNoChildMapped));
    connect(noChild_.primary, &QPushButton::clicked, this, [this] { presenter_->popUpOkButtonPressed(); });
    // Both pop-ups share the one overlay.
    noChild_.overlay->setObjectName(QStringLiteral("noChildOverlayView"));
    confirmation_ = parts::makePopUp(
        this, {"confirmationPopUpView", "confirmationPopUpViewTextLabel", "confirmationPopUpViewContinueButton",
               text::kContinue, "confirmationPopUpViewCancelButton", text::kCancel});
    connect(confirmation_.primary, &QPushButton::clicked, this, [this] { presenter_->popUpContinueButtonPressed(); });
    connect(confirmation_.secondary, &QPushButton::clicked, this, [this] { presenter_->popUpCancelButtonPressed(); });

    presenter_->viewDidLoad();
}

bool EnablingParentModeViewController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        for (int i = 0; i < 5; ++i) {
            if (watched == radios_[i] || watched == optionLabels_[i]) {
                presenter_->radioClicked(i + 1);
                return true;
            }
        }
    }
    return ControlScreen::eventFilter(watched, event);
}

void EnablingParentModeViewController::render() {
    const auto& s = presenter_->state();
    for (int i = 0; i < 5; ++i) {
        radios_[i]->setPixmap(apps::kavloPixmap(QString::fromLatin1(s.radioImage(i + 1)), QSize(kRadioSize, kRadioSize),
                                                devicePixelRatioF()));
        radios_[i]->setAccessibleDescription(i + 1 == s.selectedOption ? QStringLiteral("selected")
                                                                       : QStringLiteral("normal"));
    }
    hoursTextField_->setEnabled(s.customFieldsEnabled);
    minutesTextField_->setEnabled(s.customFieldsEnabled);
    enableButton_->setEnabled(!s.sending);
    parts::showError(errorLine_, s.message);
    confirmation_.text->setText(QString::fromStdString(s.confirmationText));
    noChild_.setShown(s.noChildPopUpShown);
    confirmation_.setShown(s.confirmationPopUpShown);
    noChild_.place(this);
    confirmation_.place(this);
}

void EnablingParentModeViewController::appeared() {
    if (presenter_->viewDidAppear()) return;
    shell_.window().unhideBackButton();
    shell_.window().unhideHomeToolBarButtons();
}

void EnablingParentModeViewController::resizeEvent(QResizeEvent* event) {
    ControlScreen::resizeEvent(event);
    noChild_.place(this);
    confirmation_.place(this);
}

// --- Enabled -----------------------------------------------------------------------------------

ParentModeEnabledViewController::ParentModeEnabledViewController(ControlShell& shell)
    : ControlScreen(screen::kParentModeEnabled, shell) {
    presenter_ = ParentModeEnabledPresenter::create(shell.parentModeDependencies(), [this] { render(); });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(80, 36, 80, 40);
    column->setSpacing(12);
    column->addStretch(1);
    parentModeEnabledLabel_ = parts::label(this, "parentModeEnabledLabel", {}, apps::kavloRegularFontForSize14());
    parentModeEnabledLabel_->setAlignment(Qt::AlignCenter);
    column->addWidget(parentModeEnabledLabel_);
    durationLabel_ = parts::label(this, "durationLabel", {}, apps::kavloBoldFontForSize14(), apps::colours::kAccent);
    durationLabel_->setAlignment(Qt::AlignCenter);
    column->addWidget(durationLabel_);
    column->addSpacing(18);
    errorLine_ = parts::errorLine(this, "errorMessageLabel");
    column->addWidget(errorLine_);
    disableButton_ = parts::primaryButton(this, "disableButtonProperty", QString::fromUtf8(text::kDisable),
                                          apps::kavloSemiBoldFontForSize14());
    disableButton_->setFixedWidth(200);
    connect(disableButton_, &QPushButton::clicked, this, [this] { presenter_->disableButtonPressed(); });
    column->addWidget(disableButton_, 0, Qt::AlignHCenter);
    column->addStretch(2);

    presenter_->viewDidLoad();
    presenter_->viewWillAppear();
}

void ParentModeEnabledViewController::render() {
    const auto& s = presenter_->state();
    parentModeEnabledLabel_->setText(QString::fromStdString(s.heading));
    durationLabel_->setText(QString::fromStdString(s.duration));
    disableButton_->setEnabled(!s.sending);
    parts::showError(errorLine_, s.message);
}

void ParentModeEnabledViewController::appeared() {
    shell_.window().hideBackButton();
    shell_.window().unhideHomeToolBarButtons();
}

}  // namespace kavlo::control
