// The result codes of an open, as the wire carries them and the C API returns them. engine/ace.h
// gives C callers the same numbers as AE_* macros (it must stand alone); engine/ace.cpp checks
// at compile time that each macro equals its constant here.
#pragma once

#include <cstdint>
#include <string_view>

namespace ace::code {

inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kInvalidArgument = 5001;
inline constexpr uint32_t kInvalidHandle = 5002;
inline constexpr uint32_t kNoServer = 5003;
inline constexpr uint32_t kTypeUnavailable = 5004;
inline constexpr uint32_t kDriveNotMapped = 5005;
inline constexpr uint32_t kNotFound = 5006;
inline constexpr uint32_t kNotADictionary = 5007;
inline constexpr uint32_t kDamagedDictionary = 5008;
inline constexpr uint32_t kLoginFailed = 5009;
inline constexpr uint32_t kPermissionDenied = 5010;
inline constexpr uint32_t kNotAFolder = 5011;
inline constexpr uint32_t kUncNeedsRemote = 5012;
inline constexpr uint32_t kNotServed = 5013;
inline constexpr uint32_t kServerUnreachable = 5014;
inline constexpr uint32_t kProtocolError = 5015;
inline constexpr uint32_t kServerBusy = 5016;
inline constexpr uint32_t kSettingsError = 5017;
inline constexpr uint32_t kInternalError = 5018;
inline constexpr uint32_t kTlsFailed = 5019;
inline constexpr uint32_t kCancelled = 5020;
inline constexpr uint32_t kDictionaryLocked = 5021;

// The code's name as ace.h spells it ("AE_NOT_FOUND"); "AE_UNKNOWN" for a number that is no code.
// Pure; thread-safe.
std::string_view Name(uint32_t code);

}  // namespace ace::code
