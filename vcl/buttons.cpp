#include "vcl/buttons.h"

#include <QPushButton>

TBitBtn::TBitBtn(TComponent* AOwner, const Description& Button)
    : TWinControl(AOwner, new QPushButton) {
  SetName(Button.Name);
  auto* button = static_cast<QPushButton*>(Widget());
  button->setText(QString::fromStdString(Button.Caption));
  button->setAccessibleName(QString::fromStdString(Button.Caption));
  SetBounds(Button.Bounds);
  SetTabOrder(Button.TabOrder);
  QObject::connect(button, &QPushButton::clicked, [this] { DispatchEvent(OnClick); });
}

String TBitBtn::Caption() const {
  return static_cast<QPushButton*>(Widget())->text().toStdString();
}
