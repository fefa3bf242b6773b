#include "adscomponents/adsconnection.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "adscomponents/ace_library.h"
#include "base/text.h"
#include "vcl/forms.h"

namespace {

UNSIGNED16 ServerTypeMask(TAdsServerTypes Types) {
  UNSIGNED16 mask = 0;
  if (Types.Contains(stADS_LOCAL)) mask |= ADS_LOCAL_SERVER;
  if (Types.Contains(stADS_REMOTE)) mask |= ADS_REMOTE_SERVER;
  if (Types.Contains(stADS_AIS)) mask |= ADS_AIS_SERVER;
  return mask;
}

// The hourglass for the life of the object, then the cursor that was there before.
class HourGlass {
 public:
  HourGlass() : previous_(Screen->Cursor()) { Screen->SetCursor(crHourGlass); }
  ~HourGlass() { Screen->SetCursor(previous_); }
  HourGlass(const HourGlass&) = delete;
  HourGlass& operator=(const HourGlass&) = delete;

 private:
  TCursor previous_;
};

// Refuses a text with a NUL character: the engine takes C strings, which would end there and
// so name another path or login than the one given.
void RefuseNul(std::string_view Text, const char* What, const char* Fix) {
  const size_t nul = Text.find('\0');
  if (nul == std::string_view::npos) return;
  throw EAdsDatabaseError(String("The ") + What + " holds a NUL character (byte " +
                          std::to_string(nul + 1) + "), which the client engine cannot take; " +
                          Fix);
}

}  // namespace

TAceEngine AceClientEngine() { return AceLibrary::Client().Engine(); }

TAdsConnection::TAdsConnection(TComponent* AOwner, const Description& Connection, TAceEngine Engine)
    : TComponent(AOwner),
      engine_(std::move(Engine)),
      server_types_(Connection.AdsServerTypes),
      login_prompt_(Connection.LoginPrompt),
      middle_tier_(Connection.MiddleTierConnection),
      stored_procedure_(Connection.StoredProcedureConnection),
      store_connected_(Connection.StoreConnected),
      read_only_(Connection.ReadOnly) {
  SetName(Connection.Name);
  SetConnectPath(Connection.ConnectPath);
}

TAdsConnection::~TAdsConnection() {
  if (connected_) engine_.Disconnect(handle_);
}

void TAdsConnection::SetEngine(TAceEngine Engine) {
  if (connected_) {
    throw EAdsDatabaseError(
        "The TAdsConnection engine may not be changed when IsConnected is TRUE");
  }
  engine_ = std::move(Engine);
}

void TAdsConnection::SetIsConnected(bool Value) {
  if (Value == connected_) return;
  if (Value) {
    Connect();
    return;
  }
  const UNSIGNED32 result = engine_.Disconnect(handle_);
  if (result != AE_SUCCESS) throw EAdsDatabaseError(EngineError("AdsDisconnect", result));
  connected_ = false;
  handle_ = 0;
}

void TAdsConnection::SetConnectPath(const String& Value) {
  if (connected_) {
    throw EAdsDatabaseError(
        "The TAdsConnection.ConnectPath may not be changed when IsConnected is TRUE");
  }
  connect_path_ = Value;
  // IsDictionaryConn keeps the component's published rule, ".ADD" anywhere in the path, which
  // programs built on it read; it only chooses whether the login is passed on. Whether the path
  // names a dictionary is the engine's to decide (protocol/path.h, ParsedPath::dictionary): a
  // login sent with a folder's path is dropped there, never checked.
  is_dictionary_ = base::AsciiLower(Value).find(".add") != String::npos;
}

void TAdsConnection::Connect() {
  if (connect_path_.empty()) {
    throw EAdsDatabaseError("Must specify connection string before getting a server connection.");
  }
  const String none;
  const String& user = is_dictionary_ ? username_ : none;
  const char* password = is_dictionary_ ? password_.c_str() : "";
  RefuseNul(connect_path_, "path", "remove it from the path.");
  RefuseNul(user, "user name", "correct the user name in the settings.");
  if (is_dictionary_) {
    RefuseNul(password_.view(), "password", "correct the password in the settings.");
  }
  ADSHANDLE handle = 0;
  UNSIGNED32 result = AE_SUCCESS;
  String failure;
  HourGlass hourglass;
  // The windows keep painting while the engine waits. The last error is kept per thread, so it
  // is read on the thread that connected.
  Application->WaitFor(
      [&] {
        result = engine_.Connect60(connect_path_.c_str(), ServerTypeMask(server_types_),
                                   user.c_str(), password, 0, &handle);
        if (result != AE_SUCCESS) failure = EngineError("AdsConnect60", result);
      },
      [this] {
        if (engine_.CancelConnects) engine_.CancelConnects();
      });
  if (result != AE_SUCCESS) throw EAdsDatabaseError(failure);
  handle_ = handle;
  connected_ = true;
}

String TAdsConnection::EngineError(const char* Call, UNSIGNED32 Result) const {
  String text(65535, '\0');
  UNSIGNED32 code = 0;
  UNSIGNED16 length = static_cast<UNSIGNED16>(text.size());
  engine_.GetLastError(&code, text.data(), &length);
  text.resize(std::min<size_t>(length, text.size() - 1));
  if (text.empty()) {
    text = String(Call) + " failed with error " + std::to_string(Result) +
           " and the client engine gave no text for it.";
  }
  if (code == AE_LOGIN_FAILED && !login_note_.empty()) text += "; " + login_note_;
  return text;
}
