/*
 * Maps a result code to its name by a linear search of a constant table, which needs no lock. The
 * views returned point at string literals, so they stay valid for the life of the process.
 */
#include "protocol/codes.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ace::code {

std::string_view Name(uint32_t code) {
  // The size is written out: a new code needs its row here and a higher count, or the table does
  // not compile.
  static constexpr std::array<std::pair<uint32_t, std::string_view>, 22> kNames{{
      {kSuccess, "AE_SUCCESS"},
      {kInvalidArgument, "AE_INVALID_ARGUMENT"},
      {kInvalidHandle, "AE_INVALID_HANDLE"},
      {kNoServer, "AE_NO_SERVER"},
      {kTypeUnavailable, "AE_TYPE_UNAVAILABLE"},
      {kDriveNotMapped, "AE_DRIVE_NOT_MAPPED"},
      {kNotFound, "AE_NOT_FOUND"},
      {kNotADictionary, "AE_NOT_A_DICTIONARY"},
      {kDamagedDictionary, "AE_DAMAGED_DICTIONARY"},
      {kLoginFailed, "AE_LOGIN_FAILED"},
      {kPermissionDenied, "AE_PERMISSION_DENIED"},
      {kNotAFolder, "AE_NOT_A_FOLDER"},
      {kUncNeedsRemote, "AE_UNC_NEEDS_REMOTE"},
      {kNotServed, "AE_NOT_SERVED"},
      {kServerUnreachable, "AE_SERVER_UNREACHABLE"},
      {kProtocolError, "AE_PROTOCOL_ERROR"},
      {kServerBusy, "AE_SERVER_BUSY"},
      {kSettingsError, "AE_SETTINGS_ERROR"},
      {kInternalError, "AE_INTERNAL_ERROR"},
      {kTlsFailed, "AE_TLS_FAILED"},
      {kCancelled, "AE_CANCELLED"},
      {kDictionaryLocked, "AE_DICTIONARY_LOCKED"},
  }};
  // 5006 stops at its row and gives "AE_NOT_FOUND"; 5022 matches none and gives "AE_UNKNOWN".
  auto it = std::find_if(kNames.begin(), kNames.end(),
                         [code](const auto& entry) { return entry.first == code; });
  return it != kNames.end() ? it->second : "AE_UNKNOWN";
}

}  // namespace ace::code
