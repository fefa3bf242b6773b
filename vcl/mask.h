// TMaskEdit: a one-line text field. Without an edit mask, which is all this toolkit offers, it
// takes free text of any length and gives it back exactly as typed (UTF-8).
#pragma once

#include "vcl/controls.h"

class TMaskEdit : public TWinControl {
 public:
  struct Description {
    TPlacement Placement{};
    String Text{};
  };

  TMaskEdit(TComponent* AOwner, const Description& Edit);

  String Text() const;
  void SetText(const String& Value);
};
