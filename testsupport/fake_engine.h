// Test support: a client engine that records what it is asked and answers as told. For the
// behaviours the real engine cannot show: a refused disconnect, the arguments of a call, the
// cursor while the engine works, a failure that is not an Exception.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "adscomponents/adsconnection.h"
#include "vcl/controls.h"

namespace testsupport {

struct FakeEngine {
  struct Connect {
    std::string path;
    UNSIGNED16 types;
    std::string user;
    std::string password;
    TCursor cursor;       // Screen->Cursor during the call
    bool qt_wait_cursor;  // what Qt shows during the call
  };

  UNSIGNED32 connect_result = AE_SUCCESS;
  UNSIGNED32 disconnect_result = AE_SUCCESS;
  std::string error_text = "engine says no";  // the last-error text of either failure
  std::function<void()> during_connect;       // runs inside the connect call, e.g. to throw

  std::vector<Connect> connects;
  std::vector<ADSHANDLE> disconnects;  // handles are 41, 42, ... in order of connection

  // The engine's calls, bound to this object, which must outlive every user of them.
  TAceEngine Engine();
};

}  // namespace testsupport
