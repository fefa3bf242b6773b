// Colours and fonts.
//
// The colours used here are system colours: they name a role of the platform's palette (the
// face of a button, the text of a window) rather than a fixed value, and resolve to the
// application palette's colour for that role when applied.
#pragma once

#include <cstdint>

#include "vcl/sysutils.h"

class QColor;
class QFont;

enum TColor : std::int32_t {
  clWindowText = -16777208,  // text in windows
  clBtnFace = -16777201,     // face of buttons and background of dialog windows
};

enum TFontStyle : unsigned { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
using TFontStyles = unsigned;  // TFontStyle values combined with |

// Qt text is Unicode, so the character set is kept only as part of a font's description.
inline constexpr int DEFAULT_CHARSET = 1;

struct TFont {
  String Name{};
  // Negative: the character height in pixels without internal leading, which is the pixel
  // size of a Qt font. Positive: the cell height in pixels, taken as the pixel size as well.
  int Height = -11;
  TColor Color = clWindowText;
  int Charset = DEFAULT_CHARSET;
  TFontStyles Style = 0;
};

// The palette colour that a system colour stands for. Needs a running application.
QColor ColorToQColor(TColor Color);

// The Qt font for a font description. Where the face is not installed, Qt asks fontconfig for
// the nearest one (on Debian "MS Sans Serif" becomes DejaVu Sans); the pixel size holds.
QFont FontToQFont(const TFont& Font);
