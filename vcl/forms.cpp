/*
 * Runs the program around its windows, from the start of Qt to its teardown. A form's window
 * reports shows, moves and resizes back to its form, which corrects the client area when the frame
 * has changed. WaitFor() runs a nested event loop on the calling thread while a worker does the
 * work and an event filter swallows input. Failures from event handlers arrive at
 * HandleException() through the hook that the TApplication constructor installs.
 */
#include "vcl/forms.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPalette>
#include <QWidget>
#include <thread>
#include <utility>

#include "vcl/dialogs.h"
#include "vcl/title.h"

class TForm::Window : public QWidget {
 public:
  explicit Window(TForm* form) : form_(form) {}

 protected:
  bool event(QEvent* event) override {
    const bool handled = QWidget::event(event);
    const QEvent::Type type = event->type();
    if (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize) {
      form_->KeepOuterSize();
    }
    return handled;
  }

 private:
  TForm* form_;
};

TForm::TForm(TComponent* AOwner, const Description& Form)
    : TWinControl(AOwner, new Window(this)),
      color_(Form.Color),
      font_(Form.Font),
      pixels_per_inch_(Form.PixelsPerInch),
      text_height_(Form.TextHeight) {
  SetName(Form.Name);
  QWidget* window = Widget();
  window->setWindowTitle(QString::fromStdString(Form.Caption));
  window->setAccessibleName(QString::fromStdString(Form.Caption));

  // The controls on the form take its font and text colour, as they do by default.
  QPalette palette = window->palette();
  palette.setColor(QPalette::Window, ColorToQColor(Form.Color));
  for (QPalette::ColorRole text : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(text, ColorToQColor(Form.Font.Color));
  }
  window->setPalette(palette);
  window->setAutoFillBackground(true);
  window->setFont(FontToQFont(Form.Font));

  SetBounds(Form.Bounds);
  frame_ = Frame();
}

String TForm::Caption() const { return Widget()->windowTitle().toStdString(); }

void TForm::Show() {
  Widget()->show();
  if (Widget()->focusWidget() == nullptr) {
    if (TWinControl* first = FirstTabStop()) first->SetFocus();
  }
}

void TForm::Close() { Widget()->close(); }

QAccessibleInterface* TForm::AccessibleWindow(const QString&, QObject* Object) {
  // Window has no Q_OBJECT, so its class name reads as plain QWidget and only the cast tells it
  // apart. Returning nullptr leaves other objects to Qt's remaining factories.
  if (auto* window = dynamic_cast<Window*>(Object)) {
    return new QAccessibleWidget(window, QAccessible::Window);
  }
  return nullptr;
}

void TForm::KeepOuterSize() {
  const QMargins frame = Frame();
  if (frame == frame_) return;
  const QMargins grown = frame - frame_;
  // Stored before resize(), whose Resize event leads back here and must find nothing to do.
  // Example: an unmapped window 300 wide has no frame; once it gains 4 pixels on each side, the
  // client shrinks to 292 and the outer width stays 300.
  frame_ = frame;
  QWidget* window = Widget();
  window->resize(window->width() - grown.left() - grown.right(),
                 window->height() - grown.top() - grown.bottom());
}

namespace {

// Qt keeps references to argc and argv for the life of the application.
int qt_argc = 1;
// qt_argv[0] points into this string, so it must not change while the Qt application lives.
std::string qt_program;
char* qt_argv[] = {nullptr, nullptr};

}  // namespace

TApplication::TApplication() : TComponent(nullptr) {
  ApplicationHandleException = [](TObject* Sender, std::exception_ptr Failure) {
    Application->HandleException(Sender, std::move(Failure));
  };
}

void TApplication::Initialize() {
  if (qt_ != nullptr) return;
  qt_program = ExecutablePath();
  qt_argv[0] = qt_program.data();
  qt_ = new QApplication(qt_argc, qt_argv);
  QAccessible::installFactory(TForm::AccessibleWindow);
}

void TApplication::Run() {
  if (TForm* main = MainForm()) {
    main->Show();
    QApplication::exec();
  }
  // Forms go first, because their widgets must not outlive the QApplication.
  DestroyComponents();
  delete qt_;
  qt_ = nullptr;
}

TForm* TApplication::MainForm() const {
  for (int i = 0; i < ComponentCount(); ++i) {
    if (auto* form = dynamic_cast<TForm*>(Components(i))) return form;
  }
  return nullptr;
}

String TApplication::Title() const { return ExecutableTitle(); }

namespace {

// Drops user input to every window of the application; Escape runs on_escape instead.
class InputBlocker : public QObject {
 public:
  explicit InputBlocker(const std::function<void()>& on_escape) : on_escape_(on_escape) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
        // A held Escape repeats KeyPress, so on_escape_ may run more than once.
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && on_escape_) on_escape_();
        return true;
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::Shortcut:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::ContextMenu:
      case QEvent::Close:
        return true;
      default:
        return false;
    }
  }

 private:
  // Only a reference: the function must outlive the blocker, as the argument of WaitFor() does.
  const std::function<void()>& on_escape_;
};

}  // namespace

void TApplication::WaitFor(const std::function<void()>& Work,
                           const std::function<void()>& OnEscape) {
  QEventLoop loop;
  InputBlocker blocker(OnEscape);
  QCoreApplication::instance()->installEventFilter(&blocker);
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      // Runs off the GUI thread, so Work must not touch widgets.
      Work();
    } catch (...) {
      failure = std::current_exception();
    }
    // Queued, so that quit() runs on the loop's thread. If Work ends before exec() starts, the
    // call waits in the queue and still ends the loop; a direct quit() would be lost.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  QCoreApplication::instance()->removeEventFilter(&blocker);
  // Read after join(), so the worker's write is complete, and raised after the filter is gone, so
  // a message box about the failure can take input.
  if (failure) std::rethrow_exception(failure);
}

void TApplication::HandleException(TObject*, std::exception_ptr Failure) {
  String text;
  try {
    std::rethrow_exception(std::move(Failure));
  } catch (const std::exception& failure) {
    text = failure.what();
  } catch (...) {
    text = "An unknown exception was raised and not handled.";
  }
  MessageDlg(text, mtError);
}

void TScreen::SetCursor(TCursor Value) {
  // Qt stacks override cursors, so at most one is kept: setting crHourGlass twice pushes once, and
  // a single crDefault then pops it.
  if (Value == cursor_) return;
  if (cursor_ != crDefault) QApplication::restoreOverrideCursor();
  if (Value == crHourGlass) QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  cursor_ = Value;
}

namespace {
// Its constructor installs the failure hook during static initialization, without needing Qt to be
// running.
TApplication application_object;
TScreen screen_object;
}  // namespace

TApplication* Application = &application_object;
TScreen* Screen = &screen_object;
