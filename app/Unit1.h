// Unit1: the main window. A press of BitBtn1 checks whether the path in MaskEdit1 opens through
// AdsConnection1 and says so in a message box.
#pragma once

#include "adscomponents/adsconnection.h"
#include "vcl/buttons.h"
#include "vcl/forms.h"
#include "vcl/mask.h"

class TForm1 : public TForm {
 public:
  // Published: built from the form's description (Unit1.cpp), in this order, owned by the form.
  TMaskEdit* MaskEdit1;
  TBitBtn* BitBtn1;
  TAdsConnection* AdsConnection1;

  // The click handler of BitBtn1: closes the connection, points it at MaskEdit1's text, opens
  // it and shows "ok", or shows the failure's Message, " AdsConnection1.ConnectPath " and the
  // connection's path. Only the Exception family is handled here.
  void BitBtn1Click(TObject* Sender);

  // Builds the window and its components from the description, then gives the connection the
  // login from the program's settings (app/settings.h).
  explicit TForm1(TComponent* Owner);
};

extern TForm1* Form1;
