// AceLibrary: the client engine's shared library (libace.so.1), loaded when a call first needs
// it, so that a program that links the component starts without the engine and the libraries
// the engine needs (OpenSSL, SQLite, GNU SASL, c-ares), and loads them on its first check.
//
// Contract:
//   Client()         the real engine, by the name the build gave it (libace.so.1). The program
//                    finds it as the loader finds any library: in its run path (the build tree)
//                    or in the system's library folders (an installed package).
//   Engine()         the engine's four calls, with the signatures and results of engine/ace.h,
//                    bound to this object, which must outlive them.
//   Connect60        loads the library first when it is not loaded yet (dlopen with RTLD_NOW |
//                    RTLD_LOCAL, then the four entry points with dlsym); a library once loaded
//                    stays loaded for the process's life. When it cannot be loaded, or lacks an
//                    entry point, the call fails with AE_INTERNAL_ERROR (the check could not be
//                    made at all: neither the path, the login nor a server is at fault) and
//                    GetLastError on the same thread gives "The client engine <name> could not be
//                    loaded: <the loader's reason>; install the libace1 package ...". The next
//                    call tries again, so a package installed meanwhile is found without a
//                    restart. A CancelConnects made while the library loads cancels the connect
//                    that waits for it (AE_CANCELLED), as it would once the engine waits.
//   Disconnect       forwards; with no library loaded no handle is open: AE_INVALID_HANDLE.
//   GetLastError     the calling thread's last failure to load, when its latest call failed so;
//                    else forwards (AE_SUCCESS and "" before any call reached the engine).
//   CancelConnects   forwards when loaded; never loads the library.
//
// Threads: every call may run on several threads at once, as the engine's own; the library is
// loaded once, under a lock, while the calls of a loaded library take no lock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "adscomponents/adsconnection.h"

class AceLibrary {
 public:
  explicit AceLibrary(std::string Name) : name_(std::move(Name)) {}
  AceLibrary(const AceLibrary&) = delete;
  AceLibrary& operator=(const AceLibrary&) = delete;

  static AceLibrary& Client();

  TAceEngine Engine();

  UNSIGNED32 Connect60(const char* ServerPath, UNSIGNED16 ServerTypes, const char* UserName,
                       const char* Password, UNSIGNED32 Options, ADSHANDLE* Connect);
  UNSIGNED32 Disconnect(ADSHANDLE Connect);
  UNSIGNED32 GetLastError(UNSIGNED32* ErrCode, char* Buf, UNSIGNED16* BufLen);
  UNSIGNED32 CancelConnects();

 private:
  struct EntryPoints {
    decltype(&::AdsConnect60) connect60 = nullptr;
    decltype(&::AdsDisconnect) disconnect = nullptr;
    decltype(&::AdsGetLastError) get_last_error = nullptr;
    decltype(&::AdsCancelConnects) cancel_connects = nullptr;
  };

  // The loaded library's entry points, loading it when it is not loaded yet; null, with the
  // reason kept as the calling thread's last failure, when it cannot be loaded.
  const EntryPoints* Load();
  // Keeps Code and Text as the calling thread's last failure, which this object answers for.
  UNSIGNED32 Fail(UNSIGNED32 Code, std::string Text);

  const std::string name_;
  std::mutex loading_;
  EntryPoints entry_points_;                         // written once, under loading_
  std::atomic<const EntryPoints*> loaded_{nullptr};  // &entry_points_, once written
  std::atomic<unsigned long> cancels_{0};            // CancelConnects calls so far
};
