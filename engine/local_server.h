// The local server: opens dictionaries and folders of free tables on this machine, in-process.
#pragma once

#include <memory>

#include "engine/connection.h"
#include "engine/settings.h"

namespace ace {

// Places request.parsed (drive paths through settings.drives; absolute as they are; relative
// against the current folder; UNC refused with AE_UNC_NEEDS_REMOTE) below its folder, opens what
// it names there once, by descriptor (ace::OpenBeneath, following symbolic links: they are the
// user's own), then for a dictionary checks on that descriptor that it is one of ours and that the
// login verifies, or for any other path that it is a folder. Throws ace::Error; never changes the
// file.
std::unique_ptr<Connection> OpenLocal(const ConnectRequest& request, const Settings& settings);

}  // namespace ace
