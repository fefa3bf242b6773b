// TBitBtn: a push button with a caption (and no glyph in this toolkit). Pressing it, with the
// mouse or with Space or Enter while it has the focus, runs OnClick.
#pragma once

#include "vcl/controls.h"

class TBitBtn : public TWinControl {
 public:
  struct Description {
    TPlacement Placement{};
    String Caption{};
  };

  TBitBtn(TComponent* AOwner, const Description& Button);

  String Caption() const;

  TNotifyEvent OnClick;
};
