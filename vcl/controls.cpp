/*
 * Ties components to Qt widgets and keeps the parent's controls_ in step with Qt's own parent
 * links. A windowed control joins its parent first and takes its bounds and tab order afterwards,
 * since both are relative to that parent. Event handlers run through DispatchEvent(), which hands
 * their failures to the application's hook.
 */
#include "vcl/controls.h"

#include <QWidget>
#include <algorithm>

TControl::TControl(TComponent* AOwner, QWidget* Widget) : TComponent(AOwner), widget_(Widget) {}

TControl::~TControl() { delete widget_; }

int TControl::Left() const { return widget_->frameGeometry().left(); }
int TControl::Top() const { return widget_->frameGeometry().top(); }
int TControl::Width() const { return widget_->frameGeometry().width(); }
int TControl::Height() const { return widget_->frameGeometry().height(); }

QMargins TControl::Frame() const {
  const QRect outer = widget_->frameGeometry();
  const QRect inner = widget_->geometry();
  return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
          outer.bottom() - inner.bottom()};
}

void TControl::SetBounds(const TBounds& Bounds) {
  // For a window, move() places the frame and resize() sizes the client area inside it.
  const QMargins frame = Frame();
  widget_->move(Bounds.Left, Bounds.Top);
  // With a frame 4 pixels wide on each side, a Width of 300 gives a client width of 292; a child
  // has no frame and gets the full 300.
  widget_->resize(Bounds.Width - frame.left() - frame.right(),
                  Bounds.Height - frame.top() - frame.bottom());
}

void TControl::DispatchEvent(const TNotifyEvent& Handler) {
  if (!Handler) return;
  try {
    Handler(this);
  } catch (...) {
    if (ApplicationHandleException == nullptr) throw;  // no application object in this program
    ApplicationHandleException(this, std::current_exception());
  }
}

TWinControl::TWinControl(TComponent* AOwner, QWidget* Widget)
    : TControl(AOwner, Widget), parent_(dynamic_cast<TWinControl*>(AOwner)) {
  if (parent_ == nullptr) return;
  // setParent() moves the widget to (0, 0) in its new parent, so bounds must be set after it.
  Widget->setParent(parent_->Widget());
  tab_order_ = static_cast<int>(parent_->controls_.size());
  parent_->controls_.push_back(this);
}

TWinControl::TWinControl(TComponent* AOwner, QWidget* Widget, const TPlacement& Placement)
    : TWinControl(AOwner, Widget) {
  SetName(Placement.Name);
  SetBounds(Placement.Bounds);
  SetTabOrder(Placement.TabOrder);
}

TWinControl::~TWinControl() {
  // While the widget still stands: ~TControl deletes it, and Qt every child widget with it.
  DestroyComponents();
  // A parent deletes its children in its own destructor body, while its controls_ still exists, so
  // this erase is valid then too.
  if (parent_ != nullptr) std::erase(parent_->controls_, this);
}

void TWinControl::SetTabOrder(int Value) {
  tab_order_ = Value;
  if (parent_ == nullptr) return;
  const std::vector<TWinControl*> sequence = parent_->TabSequence();
  // Each call links one pair, so the whole chain is redone: children created with orders 2, 0, 1
  // are linked second to third, then third to first.
  for (size_t i = 1; i < sequence.size(); ++i) {
    QWidget::setTabOrder(sequence[i - 1]->Widget(), sequence[i]->Widget());
  }
}

bool TWinControl::Focused() const { return Widget()->hasFocus(); }

void TWinControl::SetFocus() { Widget()->setFocus(Qt::OtherFocusReason); }

TWinControl* TWinControl::FirstTabStop() const {
  const std::vector<TWinControl*> sequence = TabSequence();
  return sequence.empty() ? nullptr : sequence.front();
}

std::vector<TWinControl*> TWinControl::TabSequence() const {
  std::vector<TWinControl*> sequence = controls_;
  // Stable, so children with equal TabOrder keep their order of creation.
  std::stable_sort(sequence.begin(), sequence.end(),
                   [](TWinControl* a, TWinControl* b) { return a->tab_order_ < b->tab_order_; });
  return sequence;
}
