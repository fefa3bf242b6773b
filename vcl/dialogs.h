// Message boxes.
//
// A message box is modal for the whole application, centred on the screen, captioned with the
// application's title (vcl/title.h), shows its text as plain text (never as markup) and has a
// single OK button. Ctrl+C copies its text to the clipboard. The call returns when the user
// dismisses it.
#pragma once

#include "vcl/sysutils.h"

enum TMsgDlgType {
  mtCustom,  // no icon
  mtError,   // an error icon
};

void MessageDlg(const String& Msg, TMsgDlgType DlgType);

// A message box without icon.
void ShowMessage(const String& Msg);
