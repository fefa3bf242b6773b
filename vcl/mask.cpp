/*
 * Wraps a QLineEdit, converting between UTF-8 strings and Qt's UTF-16 on each read and write.
 */
#include "vcl/mask.h"

#include <QLineEdit>
#include <limits>

TMaskEdit::TMaskEdit(TComponent* AOwner, const Description& Edit)
    : TWinControl(AOwner, new QLineEdit, Edit.Placement) {
  auto* line = static_cast<QLineEdit*>(Widget());
  line->setMaxLength(std::numeric_limits<int>::max());  // Qt's default cap is 32767 characters
  line->setAccessibleName(QString::fromStdString(Edit.Placement.Name));
  // Must follow setMaxLength, because setText cuts its text at the limit in force.
  SetText(Edit.Text);
}

String TMaskEdit::Text() const { return static_cast<QLineEdit*>(Widget())->text().toStdString(); }

void TMaskEdit::SetText(const String& Value) {
  static_cast<QLineEdit*>(Widget())->setText(QString::fromStdString(Value));
}
