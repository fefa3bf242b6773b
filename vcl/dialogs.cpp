#include "vcl/dialogs.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include "vcl/forms.h"

namespace {

class CentredMessageBox : public QMessageBox {
 protected:
  // The box knows its size only once it is about to be shown.
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    QRect box = frameGeometry();
    box.moveCenter(QGuiApplication::primaryScreen()->availableGeometry().center());
    move(box.topLeft());
  }
};

}  // namespace

void MessageDlg(const String& Msg, TMsgDlgType DlgType) {
  CentredMessageBox box;
  const QString title = QString::fromStdString(Application->Title());
  const QString text = QString::fromStdString(Msg);
  box.setWindowTitle(title);
  box.setAccessibleName(title);
  box.setAccessibleDescription(text);
  box.setIcon(DlgType == mtError ? QMessageBox::Critical : QMessageBox::NoIcon);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  box.setStandardButtons(QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

void ShowMessage(const String& Msg) { MessageDlg(Msg, mtCustom); }
