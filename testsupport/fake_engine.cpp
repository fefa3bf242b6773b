/*
 * Builds an engine out of lambdas that log each connect and disconnect in the FakeEngine and
 * answer with its preset results, read at call time, so a test may change them between calls.
 */
#include "testsupport/fake_engine.h"

#include <QApplication>
#include <QCursor>
#include <algorithm>

#include "vcl/forms.h"

namespace testsupport {

TAceEngine FakeEngine::Engine() {
  return {
      [this](const char* path, UNSIGNED16 types, const char* user, const char* password, UNSIGNED32,
             ADSHANDLE* handle) {
        const QCursor* qt = QApplication::overrideCursor();
        connects.push_back({path, types, user, password, Screen->Cursor(),
                            qt != nullptr && qt->shape() == Qt::WaitCursor});
        // Runs after the call is recorded, so a hook that throws still leaves its entry in
        // connects.
        if (during_connect) during_connect();
        *handle = 40 + static_cast<ADSHANDLE>(connects.size());
        return connect_result;
      },
      [this](ADSHANDLE handle) {
        disconnects.push_back(handle);
        return disconnect_result;
      },
      [this](UNSIGNED32* code, char* buf, UNSIGNED16* length) {
        *code = connect_result != AE_SUCCESS ? connect_result : disconnect_result;
        // With a *length of 10, "engine says no" is cut to 9 characters plus the NUL.
        const size_t n = std::min<size_t>(error_text.size(), *length - 1u);
        error_text.copy(buf, n);
        buf[n] = '\0';
        *length = static_cast<UNSIGNED16>(n);
        return static_cast<UNSIGNED32>(AE_SUCCESS);
      },
      {},  // nothing to cancel: its connects return at once
  };
}

}  // namespace testsupport
