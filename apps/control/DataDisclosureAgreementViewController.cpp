#include "apps/control/DataDisclosureAgreementViewController.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QTextEdit>

#include "apps/common/qt/Fonts.h"
#include "apps/control/ControlShell.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/WizardWidgets.h"
#include "apps/control/core/ScreenIds.h"
#include "apps/control/core/UserSelectionPresenter.h"

namespace kavlo::control {

using namespace wizard;

DataDisclosureAgreementViewController::DataDisclosureAgreementViewController(ControlShell& shell)
    : ControlScreen(screen::kDataDisclosureAgreement, shell) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(120, 36, 120, 30);
    column->setSpacing(12);
    column->addWidget(label(this, "heading", QString::fromLatin1(wizardtext::kAgreementHeading),
                            apps::kavloSemiBoldFontForSize20(), apps::colours::kText));
    column->addWidget(label(this, "subText1",
                            QStringLiteral("Before you set up Kavlo on this computer, please read how your family's "
                                           "data is processed."),
                            apps::kavloRegularFontForSize12(), apps::colours::kSecondaryText));
    auto* textView = named(new QTextEdit(this), "textView");
    textView->setReadOnly(true);
    textView->setTextInteractionFlags(Qt::NoTextInteraction);
    textView->setFont(apps::kavloRegularFontForSize14());
    textView->setPlainText(QString::fromUtf8(wizardtext::kAgreementParagraph1) + QStringLiteral("\n\n") +
                           QString::fromUtf8(wizardtext::kAgreementParagraph2));
    textView->setStyleSheet(QStringLiteral("QTextEdit{background:#F6F8FB;border:none;border-radius:10px;"
                                           "padding:14px;color:%1;}")
                                .arg(apps::cssColour(apps::colours::kText)));
    column->addWidget(textView, 1);
    auto* links = new QHBoxLayout();
    links->setSpacing(6);
    links->addWidget(label(this, "subText2", QStringLiteral("By continuing you agree to the"),
                           apps::kavloRegularFontForSize12(), apps::colours::kSecondaryText, false));
    auto link = [this](const char* outlet, const QString& title) {
        auto* b = named(new QPushButton(title, this), outlet);
        b->setFont(apps::kavloMediumFontForSize12());
        apps::styleFlatButton(b, apps::colours::kAccent);
        return b;
    };
    auto* terms = link("subTextTermsButton", QStringLiteral("Terms of Service"));
    auto* privacy = link("subTextDataDisclosureButton", QStringLiteral("Privacy Policy"));
    links->addWidget(terms);
    links->addWidget(label(this, "subTextAnd", QStringLiteral("and the"), apps::kavloRegularFontForSize12(),
                           apps::colours::kSecondaryText, false));
    links->addWidget(privacy);
    links->addStretch(1);
    column->addLayout(links);
    auto* continueButton =
        primaryButton(this, "continueButton", QStringLiteral("Continue"), apps::kavloSemiBoldFontForSize14());
    column->addWidget(continueButton, 0, Qt::AlignRight);
    QObject::connect(terms, &QPushButton::clicked, this, [this] { shell_.openURL(shell_.settings().termsURL()); });
    QObject::connect(privacy, &QPushButton::clicked, this, [this] { shell_.openURL(shell_.settings().privacyURL()); });
    QObject::connect(continueButton, &QPushButton::clicked, this,
                     [this] { shell_.show(agreementContinueTarget(shell_.state())); });
}

void DataDisclosureAgreementViewController::appeared() {
    shell_.window().hideBackButton();
    shell_.window().hideHomeToolBarButtons();
}

}  // namespace kavlo::control
