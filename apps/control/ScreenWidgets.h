#pragma once

// Small widget makers every screen of the control application shares: every widget named by its
// outlet (object and accessible name, for the test hook), labels in a face and colour, the
// filled and light round buttons, and a white rounded pop-up card.

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "apps/common/core/Colours.h"
#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/Style.h"

namespace kavlo::control::widgets {

template <class W>
W* named(W* w, const char* outlet) {
    w->setObjectName(QString::fromLatin1(outlet));
    w->setAccessibleName(QString::fromLatin1(outlet));
    return w;
}

inline QLabel* label(QWidget* parent, const char* outlet, const QString& text, const QFont& font,
                     const apps::RGBColour& colour = apps::colours::kText, bool wrap = true) {
    auto* l = named(new QLabel(text, parent), outlet);
    l->setFont(font);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(wrap);
    apps::styleLabel(l, colour);
    return l;
}

// The brand blue with a near-white title.
inline QPushButton* primaryButton(QWidget* parent, const char* outlet, const QString& title,
                                  const QFont& font = apps::kavloBoldFontForSize14()) {
    auto* b = named(new QPushButton(title, parent), outlet);
    b->setFixedHeight(40);
    b->setMinimumWidth(140);
    b->setFont(font);
    b->setCursor(Qt::PointingHandCursor);
    apps::styleFilledButton(b, apps::colours::kAccent, apps::colours::kButtonTitle, 20);
    return b;
}

// The light blue with a blue title.
inline QPushButton* secondaryButton(QWidget* parent, const char* outlet, const QString& title,
                                    const QFont& font = apps::kavloBoldFontForSize14(), int radius = 20) {
    auto* b = named(new QPushButton(title, parent), outlet);
    b->setFixedHeight(40);
    b->setMinimumWidth(140);
    b->setFont(font);
    b->setCursor(Qt::PointingHandCursor);
    apps::styleFilledButton(b, apps::colours::kSecondaryFill, apps::colours::kAccent, radius);
    return b;
}

inline QWidget* popUp(QWidget* parent, const char* outlet) {
    auto* w = named(new QWidget(parent), outlet);
    w->setAttribute(Qt::WA_StyledBackground);
    w->setStyleSheet(QStringLiteral("QWidget#%1{background:white;border-radius:20px;}").arg(QLatin1String(outlet)));
    return w;
}

}  // namespace kavlo::control::widgets
