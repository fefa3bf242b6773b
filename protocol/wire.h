// The wire protocol between the engine's remote client and dictserver, shared by both ends.
//
// A session, in order:
//   1. Hello, both ways: 8 bytes, the magic "DICTSV" and the protocol version (16 bits, big
//      endian). The client sends its hello and its Open request together, without waiting; the
//      server's hello comes with its first answer, so a client learns the server's version even
//      when the server then refuses it. A server closes a connection whose hello is not one.
//   2. Framed messages: a 32-bit big-endian body length (at least 1, at most the receiver's
//      maximum), then the body: one type byte and the fields of that type. A string field is a
//      32-bit big-endian length and that many bytes. A receiver closes the session on a frame
//      over its maximum or a body that does not parse.
//   2a. TLS, before any path or user name: a client that may use TLS sends Tls(flags) instead
//      of Open (with its hello), and right behind it, without waiting, its TLS hello (one TLS
//      handshake record of at most kMaxEarlyTlsHello bytes), saying so with kEarlyTlsHello. The
//      server answers Tls(flags) (after its hello) with what it offers. When both set kTls, the
//      TLS handshake goes on from that TLS hello, and from Open on everything travels inside
//      TLS. Otherwise a server reads that TLS hello and drops it, answering kEarlyTlsHello to
//      say so, and the session goes on in clear with Open, or the client closes when it requires
//      TLS. A server of version 1 from before kEarlyTlsHello answers without that flag and takes
//      the TLS hello for a frame: its header announces 0x1603.... bytes, over any MaxMessage, so
//      it refuses and closes, and the client starts again in clear on a new connection.
//      kChannelBinding in the server's flags says that its logins over TLS are bound to the
//      channel (SCRAM-SHA-256-PLUS).
//   3. Client -> Open(path, user, sasl). The path is UTF-8, as the user wrote it (a relative path
//      already made absolute by the client). For a dictionary, user is the login and sasl the
//      SCRAM-SHA-256 client-first message (SCRAM-SHA-256-PLUS with tls-exporter when bound to
//      TLS); for a folder both are empty.
//   4. For a dictionary login: server -> Sasl(server-first), client -> Sasl(client-final).
//   5. Server -> Result(code, text, sasl): code::kSuccess with the SCRAM server-final message (so
//      the client checks that the server holds the verifier), or an AE_* error and a text. After
//      an error the server sends nothing more and closes once the client has closed.
//   6. After a success the session stays open while the client is connected; it ends with the
//      client's Goodbye or when the connection drops.
// A server at its session limit sends its hello and Result(code::kServerBusy) without reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/codes.h"

namespace ace::protocol {

// The port a dictserver listens on and a client calls when neither names another.
inline constexpr unsigned short kDefaultPort = 6262;

inline constexpr std::string_view kMagic = "DICTSV";
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kHelloSize = 8;
inline constexpr size_t kFrameHeaderSize = 4;
// The largest body dictserver takes by default (its MaxMessage) and the largest the client takes.
inline constexpr uint32_t kDefaultMaxMessage = 64 * 1024;
inline constexpr uint32_t kClientMaxMessage = 1024 * 1024;
// The longest result text a server sends, and the most of it a client shows; with the fixed
// fields this keeps every reply far below kClientMaxMessage. A path or user name that a text
// quotes is cut at kQuotedBytes first, so that the rest of the text still says what to do.
inline constexpr size_t kMaxText = 2048;
inline constexpr size_t kQuotedBytes = 200;

enum class Type : uint8_t { kOpen = 1, kSasl = 2, kResult = 3, kGoodbye = 4, kTls = 5 };

// The flags of a Tls message.
inline constexpr uint32_t kTls = 1;             // this side can speak TLS now
inline constexpr uint32_t kChannelBinding = 2;  // this side binds logins over TLS to the channel
// Client: its TLS hello follows the offer at once. Server without TLS: it read that hello and
// dropped it, so the session goes on in clear.
inline constexpr uint32_t kEarlyTlsHello = 4;
// The largest TLS hello sent with the offer, record header included (a TLS hello of this
// client takes well under 1 KiB), so that a server without TLS drops it within the room every
// session has for a message.
inline constexpr size_t kMaxEarlyTlsHello = 4096;
inline constexpr size_t kTlsRecordHeaderSize = 5;

struct Open {
  std::string path;
  std::string user;
  std::string sasl;
};

struct Result {
  uint32_t code = code::kSuccess;
  std::string text;
  std::string sasl;
};

// Our hello: the magic and kVersion.
std::string Hello();
// The version in a peer's hello; std::nullopt when the magic is wrong (not this protocol).
std::optional<uint16_t> ParseHello(std::string_view hello);

// The body length that a frame header announces (header holds kFrameHeaderSize bytes).
uint32_t BodyLength(std::string_view header);

// Whole frames, header included, ready to send.
std::string EncodeOpen(const Open& open);
std::string EncodeSasl(std::string_view data);
std::string EncodeResult(const Result& result);
std::string EncodeGoodbye();
std::string EncodeTls(uint32_t flags);

// The type of a body, if it has a known one.
std::optional<Type> TypeOf(std::string_view body);
// A body's fields; std::nullopt when the body is of another type or malformed (a field running
// past the end, or bytes left over).
std::optional<Open> DecodeOpen(std::string_view body);
std::optional<std::string> DecodeSasl(std::string_view body);
std::optional<Result> DecodeResult(std::string_view body);
bool IsGoodbye(std::string_view body);
std::optional<uint32_t> DecodeTls(std::string_view body);

// The length of the body of a TLS handshake record (header holds kTlsRecordHeaderSize bytes)
// that may be a TLS hello sent with the offer: at most kMaxEarlyTlsHello with its header.
// std::nullopt for any other record or bytes.
std::optional<size_t> EarlyTlsHelloBody(std::string_view header);
// Whether bytes are exactly one such record, which may go with the offer.
bool IsEarlyTlsHello(std::string_view bytes);

// A peer's text made safe to show on a terminal, in a message box or a log: control characters
// (C0, DEL, C1), Unicode direction controls (U+202A-202E, U+2066-2069, U+200E, U+200F, U+061C)
// and bytes that are not valid UTF-8 become \xNN, one per byte, and the text is cut at limit
// bytes, at a character boundary, with "..." after it. Other valid UTF-8 and backslashes stay as
// they are. Server texts, certificate names and issuers all pass through it.
std::string SafeText(std::string_view text, size_t limit);

}  // namespace ace::protocol
