// TAdsConnection: one connection to a data dictionary or a folder of free tables, opened and
// closed through the client engine (engine/ace.h) by writing IsConnected.
//
// Contract of the four operations the program relies on:
//   SetIsConnected(false)  closes an open connection; does nothing when closed. If the engine
//                          refuses, raises EAdsDatabaseError and stays connected.
//   SetConnectPath(text)   stores the text exactly. Refused with EAdsDatabaseError while
//                          connected. The path names a data dictionary when its upper-case form
//                          contains ".ADD" (IsDictionaryConn).
//   SetIsConnected(true)   does nothing when open. With an empty path, raises
//                          "Must specify connection string before getting a server connection.".
//                          A path, user name or password that holds a NUL character is refused
//                          without calling the engine, whose C strings would end there.
//                          Otherwise opens the path with the server types of AdsServerTypes,
//                          presenting Username and Password for a dictionary and empty ones for
//                          any other path; Screen->Cursor is the hourglass during the engine's
//                          call and returns to what it was afterwards, on success and failure.
//                          The engine works on a thread of its own while the windows keep
//                          painting (Application->WaitFor): user input is dropped meanwhile,
//                          and Escape cancels the connect (AE_CANCELLED, raised as any failure).
//                          On failure it stays closed and raises EAdsDatabaseError whose Message
//                          is the engine's last-error text, unchanged, except that a failed
//                          login (AE_LOGIN_FAILED) ends with "; " and LoginNote when one is set.
//                          The real engine (AceClientEngine) is loaded by the first connect that
//                          needs it; one that cannot load it fails the same way, with the text
//                          that says why (adscomponents/ace_library.h).
//   ConnectPath()          the text most recently stored.
// Destroying the component closes an open connection; a refusal then is ignored. The password
// is held as a base::Secret for the component's life: no plain copy is kept, and it is wiped
// when replaced and with the component.
//
// Threads: a component is used on the window's thread only (as every control is), including its
// destruction; the engine's call runs on a thread of its own meanwhile, but the component's state
// is read and written on the window's thread alone. How long SetIsConnected(true) can take is the
// engine's AdsConnect60 (engine/ace.h: the timeouts of ace.ini, read afresh by every connect);
// the windows keep painting and Escape cancels it.
//
// LoginPrompt, MiddleTierConnection, StoredProcedureConnection, StoreConnected and ReadOnly are
// kept as settings only: this component has no login dialog (it always presents Username and
// Password), opens no tables, and a form description never stores the open state.
#pragma once

#include <functional>
#include <initializer_list>
#include <utility>

#include "base/secret.h"
#include "engine/ace.h"
#include "vcl/classes.h"

enum TAdsServerType { stADS_REMOTE, stADS_LOCAL, stADS_AIS };

class TAdsServerTypes {
 public:
  constexpr TAdsServerTypes() = default;
  constexpr TAdsServerTypes(std::initializer_list<TAdsServerType> Types) {
    for (TAdsServerType type : Types) bits_ |= 1u << type;
  }
  constexpr bool Contains(TAdsServerType Type) const { return (bits_ & (1u << Type)) != 0; }
  friend constexpr bool operator==(TAdsServerTypes, TAdsServerTypes) = default;

 private:
  unsigned bits_ = 0;
};

class EAdsDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// The calls of the client engine that the component makes, with the signatures of engine/ace.h.
struct TAceEngine {
  std::function<UNSIGNED32(const char* ServerPath, UNSIGNED16 ServerTypes, const char* UserName,
                           const char* Password, UNSIGNED32 Options, ADSHANDLE* Connect)>
      Connect60;
  std::function<UNSIGNED32(ADSHANDLE Connect)> Disconnect;
  std::function<UNSIGNED32(UNSIGNED32* ErrCode, char* Buf, UNSIGNED16* BufLen)> GetLastError;
  std::function<UNSIGNED32()> CancelConnects;
};

// The real client engine, libace, loaded on the first connect (adscomponents/ace_library.h).
TAceEngine AceClientEngine();

class TAdsConnection : public TComponent {
 public:
  // The settings a form description gives; the defaults are the component's own.
  struct Description {
    String Name{};
    String ConnectPath{};
    TAdsServerTypes AdsServerTypes{};
    bool LoginPrompt = true;
    bool MiddleTierConnection = false;
    bool StoredProcedureConnection = false;
    bool StoreConnected = true;
    bool ReadOnly = false;
  };

  TAdsConnection(TComponent* AOwner, const Description& Connection,
                 TAceEngine Engine = AceClientEngine());
  ~TAdsConnection() override;

  // Replaces the engine; only while closed, so that a handle is always closed by its engine.
  void SetEngine(TAceEngine Engine);

  bool IsConnected() const { return connected_; }
  void SetIsConnected(bool Value);

  const String& ConnectPath() const { return connect_path_; }
  void SetConnectPath(const String& Value);
  bool IsDictionaryConn() const { return is_dictionary_; }

  TAdsServerTypes AdsServerTypes() const { return server_types_; }
  void SetAdsServerTypes(TAdsServerTypes Value) { server_types_ = Value; }
  const String& Username() const { return username_; }
  void SetUsername(const String& Value) { username_ = Value; }
  // Password() makes a plain copy, for the caller to keep no longer than it must.
  String Password() const { return String(password_.view()); }
  void SetPassword(const String& Value) { password_ = base::Secret(Value); }
  // For a caller that holds the password as a Secret: no plain copy is made on the way.
  void SetPassword(base::Secret Value) { password_ = std::move(Value); }
  // Why Username and Password may not be the login meant (say, a password that its settings
  // file could not give), with the fix; a failed login alone cannot tell that cause.
  const String& LoginNote() const { return login_note_; }
  void SetLoginNote(const String& Value) { login_note_ = Value; }

  bool LoginPrompt() const { return login_prompt_; }
  void SetLoginPrompt(bool Value) { login_prompt_ = Value; }
  bool MiddleTierConnection() const { return middle_tier_; }
  void SetMiddleTierConnection(bool Value) { middle_tier_ = Value; }
  bool StoredProcedureConnection() const { return stored_procedure_; }
  void SetStoredProcedureConnection(bool Value) { stored_procedure_ = Value; }
  bool StoreConnected() const { return store_connected_; }
  void SetStoreConnected(bool Value) { store_connected_ = Value; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool Value) { read_only_ = Value; }

 private:
  void Connect();
  // The engine's last error on the calling thread, as the Message of the failure to raise; Call
  // and Result name the failed call for the rare case that the engine gives no text.
  String EngineError(const char* Call, UNSIGNED32 Result) const;

  TAceEngine engine_;
  bool connected_ = false;
  ADSHANDLE handle_ = 0;
  String connect_path_;
  bool is_dictionary_ = false;
  TAdsServerTypes server_types_;
  String username_;
  base::Secret password_;
  String login_note_;
  bool login_prompt_;
  bool middle_tier_;
  bool stored_procedure_;
  bool store_connected_;
  bool read_only_;
};
