// Tests only: one AdsConnect60 through the engine's C API, as a caller sees it: the code, the
// handle it gave (to be closed with AdsDisconnect by the test), and, when it failed, the text that
// AdsGetLastError gives for it.
#pragma once

#include <string>

#include "engine/ace.h"

namespace testsupport {

struct ConnectOutcome {
  UNSIGNED32 code = AE_SUCCESS;
  std::string text;  // empty on success
  ADSHANDLE handle = 0;
};

inline ConnectOutcome Connect(const std::string& path, UNSIGNED16 types,
                              const std::string& user = "", const std::string& password = "") {
  ConnectOutcome outcome;
  outcome.code =
      AdsConnect60(path.c_str(), types, user.c_str(), password.c_str(), 0, &outcome.handle);
  if (outcome.code != AE_SUCCESS) {
    char text[ADS_MAX_ERROR_LEN];
    UNSIGNED16 size = sizeof text;
    UNSIGNED32 code = 0;
    AdsGetLastError(&code, text, &size);
    outcome.text = text;
  }
  return outcome;
}

}  // namespace testsupport
