/*
 * Maps a parsed client path to a served root and the rest of the path below it. Resolve picks the
 * root, by name for a share or drive and by leading folders for an absolute path, and PlaceBelow
 * then has ace::ResolveBelow follow the remaining components. Whatever finds no root ends in an
 * ace::Error.
 */
#include "dictserver/roots.h"

#include <algorithm>

#include "base/text.h"
#include "protocol/error.h"
#include "protocol/path.h"

namespace fs = std::filesystem;

namespace dictserver {
namespace {

const char* const kAskAdministrator =
    "; ask the server's administrator which drives and shares it serves";

// Only the length of root is cut off, so the resolved path must begin with root as spelled here.
// With root /srv/dict, /srv/dict/a/x.add gives /a/x.add and then a/x.add.
PathBelowRoot PlaceBelow(const fs::path& root, const std::vector<std::string>& components) {
  const std::string resolved = ace::ResolveBelow(root, components, true).string();
  // substr throws when it starts past the end; min turns a shorter result into an empty relative
  // path.
  std::string relative = resolved.substr(std::min(resolved.size(), root.string().size()));
  // A leading slash would make relative absolute, and joining it to root would then discard root.
  // With nothing but slashes left, all is erased and the root itself is meant.
  relative.erase(0, relative.find_first_not_of('/'));
  return {root, relative};
}

}  // namespace

// The choice rests on parsed alone; client_path serves only the error texts.
PathBelowRoot Roots::Resolve(const ace::ParsedPath& parsed, const std::string& client_path) const {
  const std::string quoted = "\"" + client_path + "\"";
  std::string name;
  switch (parsed.kind) {
    case ace::ParsedPath::Kind::kUnc:
      if (parsed.share.empty()) {
        throw ace::Error(ace::code::kNotServed, quoted +
                                                    " names no share: write \\\\host\\share\\..." +
                                                    std::string(kAskAdministrator));
      }
      name = parsed.share;
      break;
    case ace::ParsedPath::Kind::kDrive:
      name = std::string(1, parsed.drive);
      break;
    case ace::ParsedPath::Kind::kAbsolute:
      for (const Root& root : roots_) {
        const std::vector<std::string>& below = parsed.components;
        auto step = below.begin();
        bool inside = true;
        // Whole components are compared, case included, so /srv/database is not inside /srv/data.
        // relative_path drops the leading slash, which components do not hold.
        for (const fs::path& part : root.folder.relative_path()) {
          if (step == below.end() || *step != part.string()) {
            inside = false;
            break;
          }
          ++step;
        }
        // The first root that fits decides: if PlaceBelow throws, no later root is tried.
        if (inside) return PlaceBelow(root.folder, {step, below.end()});
      }
      throw ace::Error(ace::code::kNotServed, quoted +
                                                  " lies outside every folder this server serves" +
                                                  std::string(kAskAdministrator));
    case ace::ParsedPath::Kind::kRelative:
      throw ace::Error(ace::code::kNotServed,
                       quoted +
                           " is a relative path, which a server cannot place; "
                           "give a drive, share or absolute path");
  }
  // Only shares and drives get here. Drive D is looked up as the name "D", in any case.
  for (const Root& root : roots_) {
    if (base::EqualsIgnoreCase(root.name, name)) {
      return PlaceBelow(root.folder, parsed.components);
    }
  }
  const bool drive = parsed.kind == ace::ParsedPath::Kind::kDrive;
  throw ace::Error(ace::code::kNotServed,
                   (drive ? "drive " + name + ": of " : "share \"" + name + "\" of ") + quoted +
                       " is not served by this server" + kAskAdministrator);
}

}  // namespace dictserver
