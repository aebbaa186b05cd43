#include "apps/common/qt/Fonts.h"

#include <QtCore/QStringList>
#include <QtGui/QFontDatabase>

#include <array>

#include "platform/log/Log.h"

namespace kavlo::apps {

namespace {

constexpr const char* kFamily = "Manrope";

struct FaceInfo {
    const char* style;
    QFont::Weight weight;
};

constexpr std::array<FaceInfo, 5> kFaces{{
    {"Light", QFont::Light},
    {"Regular", QFont::Normal},
    {"Medium", QFont::Medium},
    {"SemiBold", QFont::DemiBold},
    {"Bold", QFont::Bold},
}};

const FaceInfo& info(FontFace face) { return kFaces[static_cast<std::size_t>(face)]; }

}  // namespace

bool hasKavloFace(FontFace face) {
    return QFontDatabase::styles(QString::fromLatin1(kFamily)).contains(QString::fromLatin1(info(face).style));
}

QFont kavloFont(FontFace face, int pixelSize) {
    // Looked up once per face: the database does not change while the application runs.
    static std::array<int, 5> present{-1, -1, -1, -1, -1};
    int& known = present[static_cast<std::size_t>(face)];
    if (known < 0) {
        known = hasKavloFace(face) ? 1 : 0;
        if (!known) log::warn("font Manrope-", info(face).style, " is not installed; using Manrope-Regular");
    }
    QFont font(QString::fromLatin1(kFamily));
    font.setStyleName(QString::fromLatin1(known ? info(face).style : "Regular"));
    font.setWeight(known ? info(face).weight : QFont::Normal);
    font.setPixelSize(pixelSize);
    return font;
}

}  // namespace kavlo::apps
