// The application's title, which captions every message box (vcl/dialogs.h) and which
// TApplication::Title gives: the executable's file name up to its first dot, its first letter as
// it is, the rest lower ("PROJECT1.EXE" -> "Project1").
#pragma once

#include "vcl/sysutils.h"

String TitleFromFileName(const String& FileName);

// The full path of this process's executable; empty if the system does not say.
String ExecutablePath();

// The title of this process's executable.
String ExecutableTitle();
