// What a re-read settings file changes, in the words of the settings file, for the log line that
// dictserver writes on SIGHUP.
#pragma once

#include <string>

#include "dictserver/config.h"

namespace dictserver {

// "MaxSessions 1000 -> 20; root \"extra\" added", or "nothing changed". Listen and Port cannot
// change while the server runs; a new value is named with "(kept until a restart)".
std::string DescribeChanges(const Config& before, const Config& after);

}  // namespace dictserver
