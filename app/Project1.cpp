// Project1: checks whether a data dictionary path can be opened. See Unit1.h.
#include "app/Unit1.h"
#include "vcl/forms.h"

int main() {
  Application->Initialize();
  Application->CreateForm<TForm1>(Form1);
  Application->Run();
  return 0;
}
