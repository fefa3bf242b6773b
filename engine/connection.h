// What the engine's servers have in common: a request to open a path, the connection that a
// server hands back (or the ace::Error that it raises instead), and the folder a relative path
// is taken against.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/secret.h"
#include "engine/ace.h"
#include "protocol/error.h"
#include "protocol/path.h"

namespace ace {

// The path is parsed once, where the request is made (ace.cpp), and both servers take it from
// parsed, which also tells whether it names a dictionary; the text is for messages and the wire.
struct ConnectRequest {
  std::string path;       // as the caller gave it, UTF-8
  ParsedPath parsed;      // ParsePath(path)
  std::string user;       // empty for a folder of free tables
  base::Secret password;  // never logged, never part of an error text
};

// An open connection. Destroying it closes it; Close() never throws and may be called once.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void Close() noexcept = 0;
};

// The current folder, which a relative path is taken against; ace::Error(AE_NOT_FOUND) naming
// typed_path, the path as the user wrote it, when it cannot be read.
std::filesystem::path CurrentFolder(const std::string& typed_path);

}  // namespace ace
