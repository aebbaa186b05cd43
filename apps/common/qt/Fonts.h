#pragma once

// The Manrope faces at pixel sizes (the screens' points are pixels at 1x). A face that is not
// installed falls back to the family's Regular, logged once.

#include <QtGui/QFont>

namespace kavlo::apps {

enum class FontFace { light, regular, medium, semiBold, bold };

QFont kavloFont(FontFace face, int pixelSize);
// Whether the face is installed (no fallback needed).
bool hasKavloFace(FontFace face);

// The accessors every screen uses.
inline QFont kavloBoldFontForSize14() { return kavloFont(FontFace::bold, 14); }
inline QFont kavloBoldFontForSize6() { return kavloFont(FontFace::bold, 6); }
inline QFont kavloSemiBoldFontForSize20() { return kavloFont(FontFace::semiBold, 20); }
inline QFont kavloSemiBoldFontForSize16() { return kavloFont(FontFace::semiBold, 16); }
inline QFont kavloSemiBoldFontForSize14() { return kavloFont(FontFace::semiBold, 14); }
inline QFont kavloMediumFontForSize14() { return kavloFont(FontFace::medium, 14); }
inline QFont kavloMediumFontForSize12() { return kavloFont(FontFace::medium, 12); }
inline QFont kavloRegularFontForSize14() { return kavloFont(FontFace::regular, 14); }
inline QFont kavloRegularFontForSize12() { return kavloFont(FontFace::regular, 12); }
inline QFont kavloRegularFontForSize11() { return kavloFont(FontFace::regular, 11); }
inline QFont kavloRegularFontForSize10() { return kavloFont(FontFace::regular, 10); }
inline QFont kavloLightFontForSize11() { return kavloFont(FontFace::light, 11); }

}  // namespace kavlo::apps
