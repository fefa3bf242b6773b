// Test support for code that shows message boxes: runs an action and reads, then dismisses with
// its OK button, every message box that the action opens, as a user would.
#pragma once

#include <QMessageBox>
#include <QRect>
#include <QString>
#include <functional>
#include <vector>

namespace testsupport {

struct SeenMessageBox {
  QString title{};
  QString text{};
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::vector<QString> buttons{};  // the buttons' texts
  bool buttonsHaveIcons = false;
  QString copied{};  // what the clipboard holds after Ctrl+C in the box
  Qt::WindowModality modality = Qt::NonModal;
  QRect frame{};                  // outer geometry on the screen
  bool textFitsSideways = false;  // the text's lines wrap within its view
  bool textScrolls = false;       // the text is taller than its view, which scrolls
  QString accessibleName{};       // as an assistive technology reads them over AT-SPI
  QString accessibleDescription{};
};

// Calls action and returns the message boxes it opened, in order.
std::vector<SeenMessageBox> CollectMessageBoxes(const std::function<void()>& action);

}  // namespace testsupport
