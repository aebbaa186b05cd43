#include "apps/control/EmailSentViewController.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Images.h"
#include "apps/common/qt/Style.h"
#include "apps/control/ControlShell.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/core/ScreenIds.h"
#include "apps/control/core/SignInPresenter.h"

namespace kavlo::control {

EmailSentViewController::EmailSentViewController(ControlShell& shell, std::string userEnteredEmail)
    : ControlScreen(screen::kEmailSent, shell) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(48, 40, 48, 40);
    column->setSpacing(14);
    column->addStretch(1);
    auto* image = new QLabel(this);
    image->setPixmap(apps::kavloPixmap(QStringLiteral("kavloMark.png"), QSize(64, 64), devicePixelRatioF()));
    image->setAlignment(Qt::AlignCenter);
    auto* heading = new QLabel(QStringLiteral("Check your email"), this);
    heading->setObjectName(QStringLiteral("emailSentLabel"));
    heading->setFont(apps::kavloSemiBoldFontForSize20());
    heading->setAlignment(Qt::AlignCenter);
    apps::styleLabel(heading, apps::colours::kText);
    auto* to = new QLabel(QString::fromStdString(emailSentText(userEnteredEmail)), this);
    to->setObjectName(QStringLiteral("emailSentToLabel"));
    to->setTextFormat(Qt::PlainText);
    to->setFont(apps::kavloRegularFontForSize14());
    to->setAlignment(Qt::AlignCenter);
    to->setWordWrap(true);
    apps::styleLabel(to, apps::colours::kSecondaryText);
    auto* login = new QPushButton(QStringLiteral("Back to Login"), this);
    login->setObjectName(QStringLiteral("loginButton"));
    login->setAccessibleName(QStringLiteral("loginButton"));
    login->setFont(apps::kavloBoldFontForSize14());
    login->setFixedSize(240, 40);
    apps::styleFilledButton(login, apps::colours::kAccent, apps::colours::kButtonTitle, 20);
    QObject::connect(login, &QPushButton::clicked, this, [this] { shell_.show(ScreenRequest(screen::kSignIn)); });
    column->addWidget(image);
    column->addWidget(heading);
    column->addWidget(to);
    column->addSpacing(10);
    column->addWidget(login, 0, Qt::AlignHCenter);
    column->addStretch(2);
}

void EmailSentViewController::appeared() { shell_.window().hideBackButton(); }

}  // namespace kavlo::control
