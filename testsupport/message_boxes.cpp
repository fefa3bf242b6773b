/*
 * Gets a test past code that blocks in a modal message box. A timer started before the action
 * keeps firing in the box's nested event loop, records the box and clicks it away, which lets the
 * action go on. A box is therefore seen only while the action runs an event loop.
 */
#include "testsupport/message_boxes.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

namespace testsupport {

std::vector<SeenMessageBox> CollectMessageBoxes(const std::function<void()>& action) {
  std::vector<SeenMessageBox> seen;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    SeenMessageBox record{.title = box->windowTitle(),
                          .text = box->text(),
                          .icon = box->icon(),
                          .modality = box->windowModality(),
                          .frame = box->frameGeometry()};
    if (auto* view = box->findChild<QAbstractScrollArea*>("MessageText")) {
      // A scroll bar whose maximum is 0 has nowhere to go, so the text fits in that direction.
      record.textFitsSideways = view->horizontalScrollBar()->maximum() == 0;
      record.textScrolls = view->verticalScrollBar()->maximum() > 0;
    }
    for (QAbstractButton* button : box->buttons()) {
      record.buttons.push_back(button->text());
      record.buttonsHaveIcons |= !button->icon().isNull();
    }
    // Emptied first, so that a box that copies nothing does not pass off older text as its own.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
    record.copied = QGuiApplication::clipboard()->text();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
    record.accessibleName = accessible->text(QAccessible::Name);
    record.accessibleDescription = accessible->text(QAccessible::Description);
    seen.push_back(record);
    // Without an OK button, the first button is clicked instead.
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    (ok != nullptr ? ok : box->buttons().front())->click();
  });
  poll.start();
  action();
  return seen;
}

}  // namespace testsupport
