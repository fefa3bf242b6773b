/*
 * Wraps a QPushButton as a control: a press by mouse, Space or Enter ends in Qt's clicked signal,
 * whose connection hands OnClick, as it stands at that moment, to DispatchEvent().
 */
#include "vcl/buttons.h"

#include <QKeyEvent>
#include <QPushButton>

namespace {

// A push button that Enter presses too while it has the focus, as Space does.
class EnterPressButton : public QPushButton {
 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter on the keypad carries KeypadModifier, so that bit is masked out; Ctrl+Enter still goes
    // to QPushButton.
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      click();
      return;
    }
    QPushButton::keyPressEvent(event);
  }
};

}  // namespace

TBitBtn::TBitBtn(TComponent* AOwner, const Description& Button)
    : TWinControl(AOwner, new EnterPressButton, Button.Placement) {
  auto* button = static_cast<QPushButton*>(Widget());
  button->setText(QString::fromStdString(Button.Caption));
  button->setAccessibleName(QString::fromStdString(Button.Caption));
  QObject::connect(button, &QPushButton::clicked, [this] { DispatchEvent(OnClick); });
}

String TBitBtn::Caption() const {
  return static_cast<QPushButton*>(Widget())->text().toStdString();
}
