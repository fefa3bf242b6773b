// Forms, the application object and the screen.
//
// Start-up follows the usual sequence: Application->Initialize() starts the Qt application;
// Application->CreateForm<TForm1>(Form1) builds a form owned by the application (the first one
// built is the main form); Application->Run() shows the main form and dispatches events until
// it is closed, then destroys the forms, the most recently created first, and ends the Qt
// application. Qt cannot be torn down once main() has returned, so a process that never calls
// Run() (a test) destroys its own forms and leaves the Qt application to the end of the process.
#pragma once

#include <QMargins>
#include <exception>
#include <functional>

#include "vcl/controls.h"
#include "vcl/graphics.h"

class QAccessibleInterface;
class QApplication;
class QObject;
class QString;

class TForm : public TWinControl {
 public:
  // Every value of a form as a form designer stores it.
  struct Description {
    String Name{};
    String Caption{};
    TBounds Bounds{};  // on the screen, outer size (frame included)
    TColor Color = clBtnFace;
    TFont Font{};
    int PixelsPerInch = 96;  // design scale; Qt's device-independent pixels keep it on any screen
    int TextHeight = 13;
  };

  TForm(TComponent* AOwner, const Description& Form);

  String Caption() const;
  TColor Color() const { return color_; }
  const TFont& Font() const { return font_; }
  int PixelsPerInch() const { return pixels_per_inch_; }
  int TextHeight() const { return text_height_; }

  // Shows the window; the first control in tab order takes the focus when none has it.
  void Show();
  void Close();

 private:
  class Window;

  // Makes a form's window a window (a frame over AT-SPI) for assistive technology; a plain
  // QWidget would pass for a mere area inside one.
  static QAccessibleInterface* AccessibleWindow(const QString& ClassName, QObject* Object);
  friend class TApplication;

  // Called by the window whenever it may have learnt its frame: a window manager draws the
  // frame only after the window is mapped, so the client area is resized then to keep the
  // outer size.
  void KeepOuterSize();

  TColor color_;
  TFont font_;
  int pixels_per_inch_;
  int text_height_;
  QMargins frame_;  // the frame the current client size accounts for
};

class TApplication : public TComponent {
 public:
  TApplication();

  // Starts the Qt application. The program reads no command line, so Qt sees none either.
  // Calling it again does nothing.
  void Initialize();

  template <class T>
  void CreateForm(T*& Reference) {
    Reference = new T(this);
  }

  void Run();

  // The first form still owned by the application, or nullptr.
  TForm* MainForm() const;

  // The executable's title (vcl/title.h).
  String Title() const;

  // Runs Work on a thread of its own and returns when it is done, raising again what it raised.
  // Meanwhile the windows keep painting and timers run, but no user input reaches a window:
  // Escape calls OnEscape (on this thread) instead, and every other key, click and close is
  // dropped, so that input given during the work does not act once it is done.
  void WaitFor(const std::function<void()>& Work, const std::function<void()>& OnEscape);

  // Default handling of a failure that escaped an event handler: a message box with the
  // failure's text (an Exception's Message, a std::exception's what()) and an error icon. The
  // application object installs it as ApplicationHandleException (vcl/classes.h).
  void HandleException(TObject* Sender, std::exception_ptr Failure);

 private:
  QApplication* qt_ = nullptr;  // see the comment at the top
};

class TScreen {
 public:
  // The cursor shown over every window of the application. Setting crDefault lets each widget
  // show its own cursor again.
  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor Value);

 private:
  TCursor cursor_ = crDefault;
};

extern TApplication* Application;
extern TScreen* Screen;
