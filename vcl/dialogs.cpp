#include "vcl/dialogs.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QKeyEvent>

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

  // Ctrl+C copies the text, so that a failure can be pasted into a report.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->matches(QKeySequence::Copy)) {
      QGuiApplication::clipboard()->setText(text());
      return;
    }
    QMessageBox::keyPressEvent(event);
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
  box.button(QMessageBox::Ok)->setIcon(QIcon());  // some styles put one on the button
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

void ShowMessage(const String& Msg) { MessageDlg(Msg, mtCustom); }
