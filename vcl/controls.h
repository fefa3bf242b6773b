// Controls: components with a Qt widget behind them.
//
// A control whose owner is a windowed control (a form) is placed on it; otherwise it is a
// window of its own. Positions and sizes are in pixels: for a child, relative to its parent's
// client area; for a window, on the screen and including the frame that a window manager
// draws around it (its outer size). Controls are not anchored: resizing a parent moves nothing.
#pragma once

#include <QMargins>
#include <QPointer>
#include <QWidget>
#include <vector>

#include "vcl/classes.h"

// Mouse cursors of the screen (TScreen::Cursor).
enum TCursor : int { crDefault = 0, crHourGlass = -11 };

struct TBounds {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};

// Where a form designer puts a windowed control on its form: its name, its bounds and its place
// in tab order.
struct TPlacement {
  String Name{};
  TBounds Bounds{};
  int TabOrder = 0;
};

class TControl : public TComponent {
 public:
  ~TControl() override;

  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetBounds(const TBounds& Bounds);

  // The Qt widget behind the control, for tests and for the accessibility bridge.
  QWidget* Widget() const { return widget_.data(); }

 protected:
  // Takes ownership of Widget.
  TControl(TComponent* AOwner, QWidget* Widget);

  // The frame a window manager has drawn around a window; zero for a child or an unmapped window.
  QMargins Frame() const;

  // Runs an event handler. A failure that escapes it must not unwind through Qt's event
  // dispatch, so it goes to ApplicationHandleException (vcl/classes.h) instead.
  void DispatchEvent(const TNotifyEvent& Handler);

 private:
  QPointer<QWidget> widget_;
};

class TWinControl : public TControl {
 public:
  // Destroys what it owns, its children among them, before its window goes.
  ~TWinControl() override;

  // Tab moves the focus through a parent's children in ascending TabOrder and wraps around.
  // A new child's TabOrder is the number of children its parent already had.
  int TabOrder() const { return tab_order_; }
  void SetTabOrder(int Value);

  bool Focused() const;
  void SetFocus();

 protected:
  TWinControl(TComponent* AOwner, QWidget* Widget);
  // A control placed on its form as Placement says.
  TWinControl(TComponent* AOwner, QWidget* Widget, const TPlacement& Placement);

  // The child that comes first in tab order, or nullptr without children.
  TWinControl* FirstTabStop() const;

 private:
  std::vector<TWinControl*> TabSequence() const;

  TWinControl* parent_;
  std::vector<TWinControl*> controls_;  // children, in order of creation
  int tab_order_ = 0;
};
