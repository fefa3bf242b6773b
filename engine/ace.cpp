// The C entry points of libace.so: argument checks, the choice among the allowed server types,
// the handle table and the per-thread last error. No C++ exception leaves this file.
#include "engine/ace.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/utf8.h"
#include "engine/cancel.h"
#include "engine/connect_trace.h"
#include "engine/connection.h"
#include "engine/local_server.h"
#include "engine/remote_client.h"
#include "engine/settings.h"
#include "protocol/codes.h"
#include "protocol/path.h"

namespace ace {
namespace {

// ace.h spells the shared codes out for C callers; the two must never drift apart.
static_assert(AE_SUCCESS == code::kSuccess && AE_INVALID_ARGUMENT == code::kInvalidArgument &&
              AE_INVALID_HANDLE == code::kInvalidHandle && AE_NO_SERVER == code::kNoServer &&
              AE_TYPE_UNAVAILABLE == code::kTypeUnavailable &&
              AE_DRIVE_NOT_MAPPED == code::kDriveNotMapped && AE_NOT_FOUND == code::kNotFound &&
              AE_NOT_A_DICTIONARY == code::kNotADictionary &&
              AE_DAMAGED_DICTIONARY == code::kDamagedDictionary &&
              AE_LOGIN_FAILED == code::kLoginFailed &&
              AE_PERMISSION_DENIED == code::kPermissionDenied &&
              AE_NOT_A_FOLDER == code::kNotAFolder &&
              AE_UNC_NEEDS_REMOTE == code::kUncNeedsRemote && AE_NOT_SERVED == code::kNotServed &&
              AE_SERVER_UNREACHABLE == code::kServerUnreachable &&
              AE_PROTOCOL_ERROR == code::kProtocolError && AE_SERVER_BUSY == code::kServerBusy &&
              AE_SETTINGS_ERROR == code::kSettingsError &&
              AE_INTERNAL_ERROR == code::kInternalError && AE_TLS_FAILED == code::kTlsFailed &&
              AE_CANCELLED == code::kCancelled && AE_DICTIONARY_LOCKED == code::kDictionaryLocked);

// The outcome of the calling thread's latest recorded call. It starts as success with an empty
// text, so the getters give a defined answer on a thread that has not called anything yet.
struct LastError {
  UNSIGNED32 code = AE_SUCCESS;
  std::string text;
};
// One copy per thread, so a caller must ask for the error on the same thread that made the failing
// call.
thread_local LastError last_error;

// Hands the code back so that a check can record and return in one statement. It must not throw,
// because the handlers in Guarded call it; the code is stored before the text for the same reason,
// as only the text needs memory.
UNSIGNED32 Record(UNSIGNED32 code, const char* text) noexcept {
  last_error.code = code;
  try {
    last_error.text = text;
  } catch (...) {
    last_error.text.clear();  // out of memory: the number alone must do
  }
  return code;
}

UNSIGNED32 Record(const Error& e) noexcept { return Record(e.code(), e.what()); }

// Handles count up from 1 and skip 0 and any still open when they wrap, so a closed handle is
// not handed out again until some four billion connections later.
class HandleTable {
 public:
  // Takes ownership and returns the new handle. The lock covers both the search for a free number
  // and the insertion, so two threads cannot be given the same one.
  ADSHANDLE Add(std::unique_ptr<Connection> connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    // At the top of the range, 4294967295 steps to 0, which is skipped, then to 1; if 1 is still
    // open, the next try is 2.
    do {
      ++last_;
    } while (last_ == 0 || open_.count(last_) != 0);
    open_.emplace(last_, std::move(connection));
    return last_;
  }

  // Takes the connection out of the table; nullptr if the handle is not open.
  std::unique_ptr<Connection> Remove(ADSHANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(handle);
    if (it == open_.end()) return nullptr;
    // Moved out before the erase, which would otherwise destroy the connection along with its
    // entry. The caller then closes it after the lock is released, so a slow close does not hold
    // up other threads' connects.
    std::unique_ptr<Connection> connection = std::move(it->second);
    open_.erase(it);
    return connection;
  }

 private:
  // Guards both last_ and open_.
  std::mutex mutex_;
  ADSHANDLE last_ = 0;
  std::unordered_map<ADSHANDLE, std::unique_ptr<Connection>> open_;
};

// AdsSetThreadTimeouts: zero leaves ace.ini's value.
struct TimeoutOverride {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds reply{0};
};
// Applies to connects made on the thread that set it, and stays in force until that thread sets it
// again.
thread_local TimeoutOverride timeout_override;
// One hour, 3600000 ms; the limit itself is accepted.
constexpr UNSIGNED32 kMaxTimeoutMs = 3600 * 1000;

// Overrides each timeout on its own: with connect set to 5000 and reply to 0, only connect_timeout
// is replaced and reply_timeout keeps its loaded value.
Settings EffectiveSettings() {
  Settings settings = LoadSettings();
  if (timeout_override.connect.count() != 0) settings.connect_timeout = timeout_override.connect;
  if (timeout_override.reply.count() != 0) settings.reply_timeout = timeout_override.reply;
  return settings;
}

HandleTable& Handles() {
  // Never destroyed, so that a call made while the process exits still finds it.
  static HandleTable* table = new HandleTable;
  return *table;
}

// Tries the allowed server types in order: remote first, then local, and the local one only when
// no remote server answered. Throws ace::Error with the reasons of every attempt.
std::unique_ptr<Connection> Open(const ConnectRequest& request, UNSIGNED16 types) {
  Settings settings = EffectiveSettings();
  EndPhase(Phase::kSettings);
  std::string remote_reason;
  UNSIGNED32 remote_code = AE_SUCCESS;
  if (types & ADS_REMOTE_SERVER) {
    try {
      return OpenRemote(request, settings);
    } catch (const Error& e) {
      if (!e.no_answer()) throw;  // a server answered: its answer is final
      // Copied because the exception ends with this handler, while the local attempt below may
      // still need its reason. A remote_code other than AE_SUCCESS also tells the code below that
      // a remote attempt was made.
      remote_reason = e.what();
      remote_code = e.code();
      EndPhase(Phase::kConnect);  // the time spent trying to reach it
    }
  }
  // Connect lets a request through only with the remote or the local bit set, so getting here
  // without the local bit means the remote attempt failed and remote_reason is filled.
  if (!(types & ADS_LOCAL_SERVER)) {
    throw Error(AE_NO_SERVER, "no allowed server could be reached: " + remote_reason +
                                  "; the local server type is not allowed to stand in");
  }
  try {
    // Kept in a variable instead of being returned at once, so that the phase ends and the answer
    // is traced after the open has finished.
    std::unique_ptr<Connection> connection = OpenLocal(request, settings);
    EndPhase(Phase::kOpen);
    TraceAnswer("local");
    return connection;
  } catch (const Error& e) {
    EndPhase(Phase::kOpen);
    // A \\server path is not the local server's to answer.
    if (e.code() != AE_UNC_NEEDS_REMOTE) TraceAnswer("local");
    // No remote attempt came before this one, so the local error goes out unchanged.
    if (remote_code == AE_SUCCESS) throw;
    // With both types allowed and a \\server path, the caller gets the remote code, since the
    // local refusal says nothing about why the server was not reached.
    if (e.code() == AE_UNC_NEEDS_REMOTE) {
      throw Error(remote_code,
                  remote_reason + "; the local server cannot open a \\\\server path in its place");
    }
    // The code stays the local server's; only the text grows.
    Status status = e.status();  // the local server's answer, with why it had to give it
    status.text += "; the remote server was tried first and did not answer: " + remote_reason;
    throw Error(std::move(status));
  }
}

// Checks the arguments, then opens the connection and stores it in the handle table. The handle is
// zeroed as soon as its pointer is known to be good, so every later failure leaves the caller with
// 0, which Add does not give out.
UNSIGNED32 Connect(const char* path, UNSIGNED16 types, const char* user, const char* password,
                   UNSIGNED32 options, ADSHANDLE* handle) {
  // Declared first so that it is destroyed last, on early returns and exceptions alike.
  ConnectTrace trace;
  if (handle == nullptr) {
    return Record(AE_INVALID_ARGUMENT,
                  "AdsConnect60: phConnect is null; pass where to put the handle");
  }
  *handle = 0;
  if (path == nullptr || *path == '\0') {
    return Record(AE_INVALID_ARGUMENT,
                  "AdsConnect60: the path is empty; give the path of a data dictionary (.ADD) or "
                  "of a folder of free tables");
  }
  if (options != 0) {
    return Record(AE_INVALID_ARGUMENT, "AdsConnect60: ulOptions must be 0");
  }
  constexpr UNSIGNED16 kKnownTypes = ADS_LOCAL_SERVER | ADS_REMOTE_SERVER | ADS_AIS_SERVER;
  // Two separate refusals: none of the known bits is set, or some unknown bit is set, even next to
  // a valid one.
  if ((types & kKnownTypes) == 0 || (types & ~kKnownTypes) != 0) {
    return Record(AE_INVALID_ARGUMENT,
                  "AdsConnect60: no valid server type is allowed; allow ADS_REMOTE_SERVER, "
                  "ADS_LOCAL_SERVER or both");
  }
  // Only the Internet type was asked for. Combined with another type it passes, and Open then
  // ignores that bit.
  if ((types & (ADS_LOCAL_SERVER | ADS_REMOTE_SERVER)) == 0) {
    return Record(AE_TYPE_UNAVAILABLE,
                  "the Internet server type is not available in this engine; allow the remote "
                  "server type (dictserver) or the local server type instead");
  }

  ConnectRequest request;
  request.path = path;
  request.parsed = ParsePath(request.path);
  // Credentials are copied only for a dictionary; for a folder of free tables they are ignored. A
  // null user or password counts as empty.
  if (request.parsed.dictionary) {
    request.user = user != nullptr ? user : "";
    request.password = base::Secret(password != nullptr ? password : "");
  }
  // Lives through both the opening and the insertion into the table, until Connect returns.
  CancelScope cancel_scope;
  try {
    *handle = Handles().Add(Open(request, types));
  } catch (const Error& e) {
    // Notes whether a server answered, then passes the error on for Guarded to record.
    TraceServerAnswered(e.status().server_answered);
    throw;
  }
  TraceServerAnswered(true);
  return Record(AE_SUCCESS, "");
}

// Runs an entry point's body, turning every exception into the calling thread's last error.
template <typename Body>
UNSIGNED32 Guarded(Body body) noexcept {
  // Handlers are tried in order, so std::bad_alloc has to come before std::exception, its base
  // class. An ace::Error keeps its own code; the others become AE_INTERNAL_ERROR.
  try {
    return body();
  } catch (const Error& e) {
    return Record(e);
  } catch (const std::bad_alloc&) {
    return Record(AE_INTERNAL_ERROR, "the engine ran out of memory");
  } catch (const std::exception& e) {
    return Record(
        AE_INTERNAL_ERROR,
        (std::string("unexpected engine failure: ") + e.what() + "; please report it").c_str());
  } catch (...) {
    return Record(AE_INTERNAL_ERROR, "unexpected engine failure; please report it");
  }
}

}  // namespace
}  // namespace ace

extern "C" {

ACE_API UNSIGNED32 AdsConnect60(const char* pucServerPath, UNSIGNED16 usServerTypes,
                                const char* pucUserName, const char* pucPassword,
                                UNSIGNED32 ulOptions, ADSHANDLE* phConnect) {
  return ace::Guarded([&] {
    return ace::Connect(pucServerPath, usServerTypes, pucUserName, pucPassword, ulOptions,
                        phConnect);
  });
}

// The handle leaves the table before the connection is closed. If two threads disconnect the same
// handle, one gets the connection and the other AE_INVALID_HANDLE. Should Close throw, the error
// is recorded but the handle is gone all the same.
ACE_API UNSIGNED32 AdsDisconnect(ADSHANDLE hConnect) {
  return ace::Guarded([&] {
    std::unique_ptr<ace::Connection> connection = ace::Handles().Remove(hConnect);
    if (!connection) {
      return ace::Record(AE_INVALID_HANDLE,
                         ("AdsDisconnect: handle " + std::to_string(hConnect) +
                          " is not open; it was never returned by AdsConnect60 or is closed")
                             .c_str());
    }
    connection->Close();
    return ace::Record(AE_SUCCESS, "");
  });
}

// On success the calling thread's last error stays as it was.
ACE_API UNSIGNED32 AdsCancelConnects(void) {
  return ace::Guarded([] {
    ace::CancelScope::CancelAll();
    return static_cast<UNSIGNED32>(AE_SUCCESS);
  });
}

// Bad arguments are returned but not recorded, so the error being asked about survives a faulty
// query. pusBufLen carries the buffer size in and the result of CopyCut out.
ACE_API UNSIGNED32 AdsGetLastError(UNSIGNED32* pulErrCode, char* pucBuf, UNSIGNED16* pusBufLen) {
  if (pulErrCode == nullptr || pusBufLen == nullptr || (pucBuf == nullptr && *pusBufLen != 0)) {
    return AE_INVALID_ARGUMENT;
  }
  *pulErrCode = ace::last_error.code;
  // A length of 0 asks for the code alone; pucBuf may then be null.
  if (*pusBufLen == 0) return AE_SUCCESS;
  *pusBufLen = static_cast<UNSIGNED16>(base::CopyCut(ace::last_error.text, pucBuf, *pusBufLen));
  return AE_SUCCESS;
}

// The caller must set ulSize first, as it decides how much is written. A struct that ends before
// acTls gets the server name and the times; later fields are filled only if the size covers them,
// so a caller built with a shorter struct is not written past its end.
ACE_API UNSIGNED32 AdsGetLastConnectInfo(ADS_CONNECT_INFO* pInfo) {
  constexpr size_t kFirstVersionSize = offsetof(ADS_CONNECT_INFO, acTls);
  if (pInfo == nullptr || pInfo->ulSize < kFirstVersionSize) return AE_INVALID_ARGUMENT;
  const ace::TraceRecord& trace = ace::LastTrace();
  base::CopyCut(trace.server, pInfo->acServer, sizeof pInfo->acServer);
  pInfo->dTotalMs = trace.total_ms;
  pInfo->dSettingsMs = trace.phase_ms[static_cast<int>(ace::Phase::kSettings)];
  pInfo->dLookupMs = trace.phase_ms[static_cast<int>(ace::Phase::kLookup)];
  pInfo->dConnectMs = trace.phase_ms[static_cast<int>(ace::Phase::kConnect)];
  pInfo->dOpenMs = trace.phase_ms[static_cast<int>(ace::Phase::kOpen)];
  pInfo->dLoginMs = trace.phase_ms[static_cast<int>(ace::Phase::kLogin)];
  // Reaching the offset of ulServerAnswered means that the fields before it, acTls and
  // ulChannelBound, fit.
  if (pInfo->ulSize >= offsetof(ADS_CONNECT_INFO, ulServerAnswered)) {
    base::CopyCut(trace.tls, pInfo->acTls, sizeof pInfo->acTls);
    pInfo->ulChannelBound = trace.bound ? 1 : 0;
  }
  if (pInfo->ulSize >= sizeof(ADS_CONNECT_INFO)) pInfo->ulServerAnswered = trace.answered ? 1 : 0;
  return AE_SUCCESS;
}

// The pointer refers to the thread's own string: it holds until the next call on this thread that
// records an outcome, or until the thread ends. Copy the text to keep it longer.
ACE_API const char* AdsGetLastErrorText(void) { return ace::last_error.text.c_str(); }

// Both values are checked before either is stored, so a refused call changes nothing: 3600001 for
// one of them leaves both as they were. Passing 0 drops that override.
ACE_API UNSIGNED32 AdsSetThreadTimeouts(UNSIGNED32 ulConnectMs, UNSIGNED32 ulReplyMs) {
  if (ulConnectMs > ace::kMaxTimeoutMs || ulReplyMs > ace::kMaxTimeoutMs) {
    return AE_INVALID_ARGUMENT;
  }
  ace::timeout_override.connect = std::chrono::milliseconds(ulConnectMs);
  ace::timeout_override.reply = std::chrono::milliseconds(ulReplyMs);
  return AE_SUCCESS;
}

}  // extern "C"
