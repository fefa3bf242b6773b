/*
 * Turns the toolkit's colour and font descriptions into Qt values, computed afresh on each call.
 */
#include "vcl/graphics.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPalette>
#include <cstdlib>

QColor ColorToQColor(TColor Color) {
  const QPalette palette = QApplication::palette();
  switch (Color) {
    case clWindowText:
      return palette.color(QPalette::WindowText);
    case clBtnFace:
      return palette.color(QPalette::Button);
  }
  // Any other value gives a default-constructed QColor, which Qt counts as invalid.
  return {};
}

QFont FontToQFont(const TFont& Font) {
  QFont font(QString::fromStdString(Font.Name));
  // Height -11 and 11 both give 11 pixels.
  font.setPixelSize(std::abs(Font.Height));
  font.setBold(Font.Style & fsBold);
  font.setItalic(Font.Style & fsItalic);
  font.setUnderline(Font.Style & fsUnderline);
  font.setStrikeOut(Font.Style & fsStrikeOut);
  return font;
}
