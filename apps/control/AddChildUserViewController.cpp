#include "apps/control/AddChildUserViewController.h"

#include <QtCore/QBuffer>
#include <QtCore/QDate>
#include <QtCore/QTimeZone>
#include <QtGui/QImageReader>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QToolButton>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"
#include "apps/common/qt/TileStrips.h"
#include "apps/control/ControlShell.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/WizardWidgets.h"
#include "apps/control/core/ScreenIds.h"

namespace kavlo::control {

using namespace wizard;

namespace {

// An image acting as a radio button.
class RadioImage : public QLabel {
public:
    RadioImage(QWidget* parent, std::function<void()> clicked) : QLabel(parent), clicked_(std::move(clicked)) {
        setFixedSize(20, 20);
        setCursor(Qt::PointingHandCursor);
    }
    void setChosen(bool chosen) {
        setPixmap(
            apps::kavloPixmap(chosen ? QStringLiteral("inputRadioSelected.png") : QStringLiteral("inputRadioNormal"),
                              QSize(20, 20), devicePixelRatioF()));
        setAccessibleDescription(chosen ? QStringLiteral("selected") : QString());
    }

protected:
    void mouseReleaseEvent(QMouseEvent*) override {
        if (clicked_) clicked_();
    }

private:
    std::function<void()> clicked_;
};

QComboBox* list(QWidget* parent, const char* outlet, const std::vector<std::string>& items) {
    auto* box = named(new QComboBox(parent), outlet);
    for (const auto& i : items) box->addItem(QString::fromStdString(i));
    box->setEditable(false);
    box->setFont(apps::kavloRegularFontForSize14());
    box->setFixedHeight(36);
    box->setStyleSheet(QStringLiteral("QComboBox{background:%1;border:1px solid %1;border-radius:10px;padding:0 10px;"
                                      "color:%2;}")
                           .arg(apps::cssColour(apps::colours::kFieldBorder), apps::cssColour(apps::colours::kText)));
    return box;
}

}  // namespace

AddChildUserViewController::AddChildUserViewController(ControlShell& shell, std::optional<ui::SystemUser> systemUser,
                                                       std::string cameFromViewController)
    : ControlScreen(screen::kAddChildUser, shell) {
    AddChildDependencies deps;
    deps.control = shell.control();
    deps.app = &shell.state();
    deps.navigator = &shell;
    deps.today = [] {
        const QDate d = QDate::currentDate();
        return CalendarDate{d.year(), d.month(), d.day()};
    };
    deps.timezone = [] { return QTimeZone::systemTimeZoneId().toStdString(); };
    presenter_ = AddChildPresenter::create(std::move(deps), std::move(systemUser), std::move(cameFromViewController),
                                           [this] { render(); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 20, 0, 20);
    auto* form = new QWidget(this);
    form->setFixedWidth(520);
    outer->addWidget(form, 0, Qt::AlignHCenter);
    auto* column = new QVBoxLayout(form);
    column->setSpacing(8);
    column->addWidget(label(form, "addAChildHeadingLabel", QStringLiteral("Add a child"),
                            apps::kavloSemiBoldFontForSize20(), apps::colours::kText),
                      0, Qt::AlignHCenter);

    auto* pictureBox = new QWidget(form);
    pictureBox->setFixedSize(84, 76);
    userProfileImageView_ = named(new apps::CircleImage(70, pictureBox), "userProfileImageView");
    userProfileImageView_->move(0, 0);
    userProfileImageView_->setImage(apps::kavloPixmap(QStringLiteral("userKid.png"), QSize(140, 140)).toImage());
    auto* cameraBack = named(new QWidget(pictureBox), "cameraIconBackgroundView");
    cameraBack->setGeometry(50, 42, 32, 32);
    cameraBack->setStyleSheet(QStringLiteral("background:white;border-radius:16px;"));
    auto* camera = named(new QToolButton(cameraBack), "cameraButton");
    camera->setIcon(apps::kavloIcon(QStringLiteral("cameraIcon.png")));
    camera->setIconSize(QSize(20, 20));
    camera->setGeometry(2, 2, 28, 28);
    camera->setStyleSheet(QStringLiteral("QToolButton{border:none;background:transparent;}"));
    camera->setCursor(Qt::PointingHandCursor);
    column->addWidget(pictureBox, 0, Qt::AlignHCenter);

    column->addWidget(label(form, "childNameLabel", QStringLiteral("Child's name"), apps::kavloRegularFontForSize12(),
                            apps::colours::kSecondaryText));
    usernameTextfield_ = named(new QLineEdit(form), "usernameTextfield");
    usernameTextfield_->setFont(apps::kavloMediumFontForSize14());
    usernameTextfield_->setFixedHeight(38);
    apps::styleField(usernameTextfield_);
    column->addWidget(usernameTextfield_);
    column->addWidget(label(form, "childAgeLabel", QStringLiteral("Birthday"), apps::kavloRegularFontForSize12(),
                            apps::colours::kSecondaryText));
    auto* dates = new QHBoxLayout();
    dayComboBox_ = list(form, "dayComboBox", dayItems());
    monthComboBox_ = list(form, "monthComboBox", monthItems());
    yearComboBox_ = list(form, "yearComboBox", yearItems(QDate::currentDate().year()));
    dates->addWidget(dayComboBox_, 1);
    dates->addWidget(monthComboBox_, 2);
    dates->addWidget(yearComboBox_, 1);
    column->addLayout(dates);

    column->addWidget(label(form, "whatToDoWithChildLabel", QStringLiteral("What would you like Kavlo to do?"),
                            apps::kavloRegularFontForSize14(), apps::colours::kText));
    auto* radios = new QGridLayout();
    radios->setHorizontalSpacing(10);
    monitorAndManageRadio_ = named(new RadioImage(form, [this] { presenter_->monitorAndManageClicked(); }),
                                   "monitorAndManageRadioButtonImageView");
    monitorOnlyRadio_ =
        named(new RadioImage(form, [this] { presenter_->monitorOnlyClicked(); }), "monitorOnlyRadioButtonImageView");
    radios->addWidget(monitorAndManageRadio_, 0, 0, Qt::AlignTop);
    radios->addWidget(label(form, "monitorAndManageLabel", QStringLiteral("Monitor and manage"),
                            apps::kavloRegularFontForSize14(), apps::colours::kText),
                      0, 1);
    radios->addWidget(label(form, "monitorAndManageDescriptionLabel",
                            QStringLiteral("Filter what your child sees and keep to the screen-time schedule."),
                            apps::kavloRegularFontForSize12(), apps::colours::kSecondaryText),
                      1, 1);
    radios->addWidget(monitorOnlyRadio_, 2, 0, Qt::AlignTop);
    radios->addWidget(label(form, "monitiorOnlyLabel", QStringLiteral("Monitor only"),
                            apps::kavloRegularFontForSize14(), apps::colours::kText),
                      2, 1);
    radios->addWidget(label(form, "monitorOnlyDescriptionLabel",
                            QStringLiteral("See what your child does without blocking anything."),
                            apps::kavloRegularFontForSize12(), apps::colours::kSecondaryText),
                      3, 1);
    radios->setColumnStretch(1, 1);
    column->addLayout(radios);
    column->addWidget(label(form, "noteLabel",
                            QStringLiteral("You can change these settings at any time in your parent dashboard."),
                            apps::kavloLightFontForSize11(), apps::colours::kSecondaryText));
    statusText_ = label(form, "statusText", QString(), apps::kavloRegularFontForSize14(), apps::colours::kError);
    column->addWidget(statusText_);
    progressIndicator_ = named(new QProgressBar(form), "progressIndicator");
    progressIndicator_->setRange(0, 0);
    progressIndicator_->setTextVisible(false);
    progressIndicator_->setFixedHeight(4);
    column->addWidget(progressIndicator_);
    doneButton_ = primaryButton(form, "doneButton", QStringLiteral("Done"), apps::kavloBoldFontForSize14());
    column->addWidget(doneButton_, 0, Qt::AlignHCenter);
    outer->addStretch(1);

    QObject::connect(doneButton_, &QPushButton::clicked, this, [this] {
        AddChildEntries e;
        e.name = usernameTextfield_->text().toStdString();
        e.day = dayComboBox_->currentText().toStdString();
        e.monthIndex = monthComboBox_->currentIndex();
        e.year = yearComboBox_->currentText().toStdString();
        presenter_->donePressed(e);
    });
    QObject::connect(usernameTextfield_, &QLineEdit::returnPressed, doneButton_, &QPushButton::click);
    QObject::connect(camera, &QToolButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Choose a picture"), QString(),
                                                          QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.bmp)"));
        if (!path.isEmpty()) takePictureFrom(path);
    });
    render();
}

void AddChildUserViewController::takePictureFrom(const QString& path) {
    QImageReader reader(path);
    QImage image = reader.size().isValid() && reader.size().width() <= 8192 && reader.size().height() <= 8192
                       ? reader.read()
                       : QImage();
    if (image.isNull()) {
        // An undrawable picture keeps the one shown and the one to be sent.
        presenter_->pictureTaken(std::nullopt);
        return;
    }
    QImage scaled =
        image.convertToFormat(QImage::Format_ARGB32).scaled(300, 300, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!scaled.save(&buffer, "PNG")) return presenter_->pictureTaken(std::nullopt);
    userProfileImageView_->setImage(scaled);
    presenter_->pictureTaken(Data(bytes.begin(), bytes.end()));
}

void AddChildUserViewController::render() {
    const auto& s = presenter_->state();
    statusText_->setText(QString::fromStdString(s.statusText));
    progressIndicator_->setVisible(s.progressShown);
    doneButton_->setEnabled(s.doneEnabled);
    static_cast<RadioImage*>(monitorAndManageRadio_)->setChosen(s.monitorAndManage);
    static_cast<RadioImage*>(monitorOnlyRadio_)->setChosen(!s.monitorAndManage);
    if (shown_) {
        if (s.backShown) shell_.window().unhideBackButton();
        else shell_.window().hideBackButton();
    }
}

void AddChildUserViewController::appeared() {
    shown_ = true;
    dayComboBox_->setCurrentIndex(0);
    monthComboBox_->setCurrentIndex(0);
    yearComboBox_->setCurrentIndex(0);
    shell_.window().hideHomeToolBarButtons();
    presenter_->viewWillAppear();
    usernameTextfield_->setFocus();
}

void AddChildUserViewController::handle(NavEvent event) {
    if (event == NavEvent::goBack) presenter_->goBack();
}

}  // namespace kavlo::control
