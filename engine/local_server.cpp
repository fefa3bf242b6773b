#include "engine/local_server.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/error_text.h"
#include "base/file_type.h"
#include "dictionary/dictionary.h"
#include "engine/connect_trace.h"
#include "engine/verifier_cache.h"
#include "protocol/open_failure.h"
#include "protocol/path.h"
#include "scram/verifier.h"

namespace fs = std::filesystem;

namespace ace {
namespace {

// What the local server has checked stays true for as long as the caller holds the connection;
// there is nothing to hold open or to release.
class LocalConnection : public Connection {
 public:
  void Close() noexcept override {}
};

// The path as the caller typed it, and what it resolved to when that reads differently.
std::string Where(const std::string& typed, const fs::path& resolved) {
  std::string where = "\"" + typed + "\"";
  if (resolved.string() != typed) where += " (" + resolved.string() + ")";
  return where;
}

// Which name on the way is missing, e.g. "the folder \"/srv/d\" has no entry \"LANTERN\"".
std::string MissingDetail(const fs::path& resolved) {
  fs::path existing = resolved;
  fs::path missing;
  std::error_code ec;
  while (existing.has_relative_path() && !fs::exists(fs::status(existing, ec))) {
    missing = existing.filename();
    existing = existing.parent_path();
  }
  fs::file_status status = fs::status(existing, ec);
  if (!fs::is_directory(status)) {
    return "\"" + existing.string() + "\" is " + base::FileTypeName(status.type()) +
           ", not a folder";
  }
  return "the folder \"" + existing.string() + "\" has no entry \"" + missing.string() + "\"";
}

// The folder a path is resolved below, and the components to walk from there.
fs::path BaseFolder(const ConnectRequest& request, const Settings& settings,
                    std::vector<std::string>* components) {
  const ParsedPath& parsed = request.parsed;
  switch (parsed.kind) {
    case ParsedPath::Kind::kUnc:
      throw Error(AE_UNC_NEEDS_REMOTE,
                  "\"" + request.path +
                      "\" names a path on a server (\\\\server\\share\\...), which the local "
                      "server cannot open; allow the remote server type and make sure dictserver "
                      "runs on that server");
    case ParsedPath::Kind::kDrive: {
      auto drive = settings.drives.find(parsed.drive);
      if (drive != settings.drives.end()) return drive->second;
      std::string letter(1, parsed.drive);
      std::string line = "\"" + letter + " = /srv/data/" + static_cast<char>(parsed.drive | 0x20) +
                         "\" (with the real folder)";
      std::string file =
          settings.source.empty()
              ? "ace.ini, which does not exist yet (the engine reads " + SettingsSearchOrder() + ")"
              : "\"" + settings.source + "\"";
      throw Error(AE_DRIVE_NOT_MAPPED, "drive " + letter + ": of \"" + request.path +
                                           "\" is not mapped to a folder; add the line " + line +
                                           " to section [Drives] of " + file);
    }
    case ParsedPath::Kind::kAbsolute:
      return "/";
    case ParsedPath::Kind::kRelative: {
      fs::path current = CurrentFolder(request.path);
      std::vector<std::string> walk;
      for (const fs::path& part : current.relative_path()) walk.push_back(part.string());
      walk.insert(walk.end(), components->begin(), components->end());
      *components = std::move(walk);
      return current.root_path();
    }
  }
  return "/";
}

void OpenDictionary(const ConnectRequest& request, const fs::path& resolved,
                    const OpenedEntry& opened) {
  const std::string where = Where(request.path, resolved);
  scram::Verifier verifier;
  try {
    if (!opened.entry.valid()) {
      throw dictionary::Error(dictionary::ErrorKind::kPermissionDenied, "");
    }
    const dictionary::OpenedFile file{opened.folder.get(), opened.entry.get(), opened.name,
                                      resolved.string()};
    const dictionary::FileIdentity identity = dictionary::CheckOpenedFile(file);
    if (std::optional<scram::Verifier> kept =
            VerifierCache::Process().Find(identity, request.user)) {
      verifier = std::move(*kept);
    } else {
      verifier = dictionary::Dictionary::OpenReadOnly(file).VerifierFor(request.user);
      VerifierCache::Process().Keep(identity, request.user, verifier);
    }
  } catch (const dictionary::Error& e) {
    FailDictionary(e, Reader::kLocal, where, resolved.string());
  }
  // An unknown user (checked against a made-up verifier) and a wrong password read the same and
  // cost the same, so that neither the text nor the time tells which user names exist.
  EndPhase(Phase::kOpen);
  const bool verified = scram::VerifyPassword(verifier, request.password.view());
  EndPhase(Phase::kLogin);
  if (!verified) {
    throw Error(AE_LOGIN_FAILED, dictionary::LoginFailedText(request.user, where));
  }
}

// Throws the answer for what OpenBeneath could not reach (error, an errno).
[[noreturn]] void FailReach(const ConnectRequest& request, const fs::path& resolved, int error) {
  const std::string what = request.parsed.dictionary ? "data dictionary " : "folder ";
  if (error == ENOENT || error == ENOTDIR) {
    throw Error(AE_NOT_FOUND, what + Where(request.path, resolved) +
                                  " not found: " + MissingDetail(resolved) +
                                  "; check the path and the drive mapping");
  }
  if (error == EACCES || error == EPERM) {
    throw Error(AE_PERMISSION_DENIED, "permission denied reaching " + what +
                                          Where(request.path, resolved) +
                                          "; ask the owner of its folders for access");
  }
  throw Error(AE_NOT_FOUND, what + Where(request.path, resolved) + " cannot be reached (" +
                                base::ErrorText(error) + "); check the path");
}

}  // namespace

std::unique_ptr<Connection> OpenLocal(const ConnectRequest& request, const Settings& settings) {
  std::vector<std::string> components = request.parsed.components;
  const fs::path base = BaseFolder(request, settings, &components);
  const fs::path resolved = ResolveBelow(base, components, false);
  // From here on the local server looks at the file: what it finds is its answer.
  try {
    // Opened once, by descriptor, and checked on it; a FIFO or device is looked at, not opened.
    OpenedEntry opened;
    const int error = OpenBeneath(base, resolved.lexically_relative(base), Links::kFollow, &opened);
    // A folder or file that was found but could not be opened is one this user may not read.
    const bool found = S_ISDIR(opened.status.st_mode) || S_ISREG(opened.status.st_mode);
    if (error != 0 && !found) FailReach(request, resolved, error);
    if (!request.parsed.dictionary) {
      CheckFolder(opened.entry.get(), opened.status.st_mode, Reader::kLocal,
                  Where(request.path, resolved));
    } else if (!S_ISREG(opened.status.st_mode)) {
      const std::string fix = S_ISDIR(opened.status.st_mode)
                                  ? "name the .ADD file inside it, or rename the folder"
                                  : "give the path of a .ADD file";
      throw Error(AE_NOT_A_DICTIONARY, Where(request.path, resolved) + " is " +
                                           base::FileTypeName(opened.status.st_mode) +
                                           ", not a data dictionary file; a path ending in "
                                           "\".ADD\" must name a dictionary file: " +
                                           fix);
    } else {
      OpenDictionary(request, resolved, opened);
    }
  } catch (const Error& e) {
    throw e.Answered();
  }
  return std::make_unique<LocalConnection>();
}

}  // namespace ace
