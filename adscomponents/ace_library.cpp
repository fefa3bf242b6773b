#include "adscomponents/ace_library.h"

#include <dlfcn.h>

#include <functional>

#include "base/utf8.h"

namespace {

// The calling thread's last failure that no call of the engine made: a library that could not
// be loaded, or a connect cancelled while it loaded.
struct LoaderFailure {
  const AceLibrary* library = nullptr;  // the object that answers for it; null for none
  UNSIGNED32 code = AE_SUCCESS;
  std::string text;
};
thread_local LoaderFailure last_failure;

// The dynamic loader's reason for the failure just seen.
std::string LoaderReason() {
  const char* reason = ::dlerror();
  return reason != nullptr ? reason : "the loader gave no reason";
}

// Sets *Entry to the entry point Name of the library Handle; false, with the loader's reason
// in *Reason, when the library has none.
template <class Function>
bool Resolve(void* Handle, const char* Name, Function* Entry, std::string* Reason) {
  ::dlerror();  // clears an earlier failure, so that the one read below is this lookup's
  void* symbol = ::dlsym(Handle, Name);
  if (symbol == nullptr) {
    *Reason = LoaderReason();
    return false;
  }
  *Entry = reinterpret_cast<Function>(symbol);
  return true;
}

}  // namespace

AceLibrary& AceLibrary::Client() {
  // Never destroyed: a component may still close its connection while statics are destroyed.
  static AceLibrary& client = *new AceLibrary(ACE_LIBRARY_NAME);
  return client;
}

TAceEngine AceLibrary::Engine() {
  return {std::bind_front(&AceLibrary::Connect60, this),
          std::bind_front(&AceLibrary::Disconnect, this),
          std::bind_front(&AceLibrary::GetLastError, this),
          std::bind_front(&AceLibrary::CancelConnects, this)};
}

UNSIGNED32 AceLibrary::Connect60(const char* ServerPath, UNSIGNED16 ServerTypes,
                                 const char* UserName, const char* Password, UNSIGNED32 Options,
                                 ADSHANDLE* Connect) {
  const unsigned long cancels_before = cancels_.load();
  const EntryPoints* library = Load();
  if (library == nullptr) return last_failure.code;
  // A cancel while the library loaded reached no engine: the connect it meant is this one.
  if (cancels_.load() != cancels_before) {
    return Fail(AE_CANCELLED, "the check was cancelled while the client engine " + name_ +
                                  " was loading; start it again to get the answer");
  }
  if (last_failure.library == this) last_failure = {};
  return library->connect60(ServerPath, ServerTypes, UserName, Password, Options, Connect);
}

UNSIGNED32 AceLibrary::Disconnect(ADSHANDLE Connect) {
  const EntryPoints* library = loaded_.load();
  if (library == nullptr) {
    return Fail(AE_INVALID_HANDLE, "AdsDisconnect: handle " + std::to_string(Connect) +
                                       " is not open; the client engine " + name_ +
                                       " was never loaded");
  }
  if (last_failure.library == this) last_failure = {};
  return library->disconnect(Connect);
}

UNSIGNED32 AceLibrary::GetLastError(UNSIGNED32* ErrCode, char* Buf, UNSIGNED16* BufLen) {
  const EntryPoints* library = loaded_.load();
  if (library != nullptr && last_failure.library != this) {
    return library->get_last_error(ErrCode, Buf, BufLen);
  }
  if (ErrCode == nullptr || BufLen == nullptr || (Buf == nullptr && *BufLen != 0)) {
    return AE_INVALID_ARGUMENT;
  }
  // Nothing reached the engine yet on this thread when no failure of this object is kept.
  const LoaderFailure none;
  const LoaderFailure& failure = last_failure.library == this ? last_failure : none;
  *ErrCode = failure.code;
  if (*BufLen != 0) *BufLen = static_cast<UNSIGNED16>(base::CopyCut(failure.text, Buf, *BufLen));
  return AE_SUCCESS;
}

UNSIGNED32 AceLibrary::CancelConnects() {
  cancels_.fetch_add(1);
  const EntryPoints* library = loaded_.load();
  return library != nullptr ? library->cancel_connects() : AE_SUCCESS;
}

const AceLibrary::EntryPoints* AceLibrary::Load() {
  if (const EntryPoints* library = loaded_.load()) return library;
  std::lock_guard<std::mutex> lock(loading_);
  if (const EntryPoints* library = loaded_.load()) return library;
  void* handle = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::string reason;
  if (handle != nullptr && Resolve(handle, "AdsConnect60", &entry_points_.connect60, &reason) &&
      Resolve(handle, "AdsDisconnect", &entry_points_.disconnect, &reason) &&
      Resolve(handle, "AdsGetLastError", &entry_points_.get_last_error, &reason) &&
      Resolve(handle, "AdsCancelConnects", &entry_points_.cancel_connects, &reason)) {
    loaded_.store(&entry_points_);
    return &entry_points_;
  }
  if (handle == nullptr) {
    reason = LoaderReason();
  } else {
    ::dlclose(handle);
  }
  Fail(AE_INTERNAL_ERROR, "The client engine " + name_ + " could not be loaded: " + reason +
                              "; install the libace1 package of this program's version");
  return nullptr;
}

UNSIGNED32 AceLibrary::Fail(UNSIGNED32 Code, std::string Text) {
  last_failure = {this, Code, std::move(Text)};
  return Code;
}
