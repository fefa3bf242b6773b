/*
 * Turns the messages of the protocol into framed bytes and back, and makes a peer's text fit to
 * show. Encoders chain field calls on a FrameBuilder, which fills in the length last; decoders
 * read the same fields in the same order through a FieldReader and ask once, at the end, whether
 * all went well. Nothing here does I/O or keeps state between calls, so the caller reads the
 * header, checks the length against its maximum and then passes in the body.
 */
#include "protocol/wire.h"

#include <algorithm>
#include <optional>

#include "base/utf8.h"

namespace ace::protocol {
namespace {

void PutU32(std::string* out, uint32_t value) {
  // The highest byte goes first, whatever the machine's own order: 0x01020304 is appended as 01 02
  // 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

uint32_t GetU32(std::string_view bytes) {
  uint32_t value = 0;
  // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and overwrite
  // the higher bytes. The caller must supply at least four bytes.
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

void PutString(std::string* out, std::string_view text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out->append(text);
}

// Builds a frame around a body whose first byte is type; fields are appended by the caller.
class FrameBuilder {
 public:
  // Four zero bytes hold the place of the header until Done() knows the length.
  explicit FrameBuilder(Type type) : frame_(kFrameHeaderSize, '\0') {
    frame_.push_back(static_cast<char>(type));
  }
  FrameBuilder& U32(uint32_t value) {
    PutU32(&frame_, value);
    return *this;
  }
  FrameBuilder& String(std::string_view text) {
    PutString(&frame_, text);
    return *this;
  }
  // Ends the builder's use, since the frame is moved out. The length leaves out the header: a Tls
  // message has a type byte and four flag bytes, so its header is 00 00 00 05.
  std::string Done() {
    std::string length;
    PutU32(&length, static_cast<uint32_t>(frame_.size() - kFrameHeaderSize));
    frame_.replace(0, kFrameHeaderSize, length);
    return std::move(frame_);
  }

 private:
  std::string frame_;
};

// Reads the fields of a body after its type byte; any overrun marks the reader failed.
class FieldReader {
 public:
  // The reader only views body, which must outlive it. An empty body or another type fails it from
  // the start.
  FieldReader(std::string_view body, Type type)
      : rest_(body), ok_(!body.empty() && body[0] == static_cast<char>(type)) {
    if (ok_) rest_.remove_prefix(1);
  }
  uint32_t U32() {
    // A failure sticks: later reads give 0 or an empty string, so decoders need no check after
    // each field.
    if (!ok_ || rest_.size() < 4) {
      ok_ = false;
      return 0;
    }
    uint32_t value = GetU32(rest_);
    rest_.remove_prefix(4);
    return value;
  }
  std::string String() {
    uint32_t size = U32();
    // The announced size is compared with what is left before anything is copied, so a huge length
    // allocates nothing.
    if (!ok_ || rest_.size() < size) {
      ok_ = false;
      return std::string();
    }
    std::string text(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return text;
  }
  // True when every field read fine and nothing is left over.
  bool Complete() const { return ok_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_;
};

}  // namespace

std::string Hello() {
  std::string hello(kMagic);
  hello.push_back(static_cast<char>(kVersion >> 8));
  hello.push_back(static_cast<char>(kVersion & 0xff));
  return hello;
}

std::optional<uint16_t> ParseHello(std::string_view hello) {
  // The exact size is checked first, which makes the indexes 6 and 7 below valid. Any version is
  // returned, even one other than kVersion.
  if (hello.size() != kHelloSize || hello.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  return static_cast<uint16_t>((static_cast<unsigned char>(hello[6]) << 8) |
                               static_cast<unsigned char>(hello[7]));
}

uint32_t BodyLength(std::string_view header) { return GetU32(header); }

std::string EncodeOpen(const Open& open) {
  return FrameBuilder(Type::kOpen).String(open.path).String(open.user).String(open.sasl).Done();
}

std::string EncodeSasl(std::string_view data) {
  return FrameBuilder(Type::kSasl).String(data).Done();
}

std::string EncodeResult(const Result& result) {
  return FrameBuilder(Type::kResult)
      .U32(result.code)
      .String(result.text)
      .String(result.sasl)
      .Done();
}

std::string EncodeGoodbye() { return FrameBuilder(Type::kGoodbye).Done(); }

std::string EncodeTls(uint32_t flags) { return FrameBuilder(Type::kTls).U32(flags).Done(); }

std::optional<Type> TypeOf(std::string_view body) {
  if (body.empty()) return std::nullopt;
  auto type = static_cast<Type>(body[0]);
  // The cast accepts any byte, so only the listed values count as types; a new type must be added
  // here too.
  switch (type) {
    case Type::kOpen:
    case Type::kSasl:
    case Type::kResult:
    case Type::kGoodbye:
    case Type::kTls:
      return type;
  }
  return std::nullopt;
}

std::optional<Open> DecodeOpen(std::string_view body) {
  FieldReader reader(body, Type::kOpen);
  Open open;
  // The reads must keep the order in which EncodeOpen writes the fields.
  open.path = reader.String();
  open.user = reader.String();
  open.sasl = reader.String();
  if (!reader.Complete()) return std::nullopt;
  return open;
}

std::optional<std::string> DecodeSasl(std::string_view body) {
  FieldReader reader(body, Type::kSasl);
  std::string data = reader.String();
  if (!reader.Complete()) return std::nullopt;
  return data;
}

std::optional<Result> DecodeResult(std::string_view body) {
  FieldReader reader(body, Type::kResult);
  Result result;
  result.code = reader.U32();
  result.text = reader.String();
  result.sasl = reader.String();
  if (!reader.Complete()) return std::nullopt;
  return result;
}

bool IsGoodbye(std::string_view body) { return FieldReader(body, Type::kGoodbye).Complete(); }

std::string SafeText(std::string_view text, size_t limit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const std::optional<base::Utf8Char> character = base::FirstUtf8Char(text.substr(at));
    // Length 0 stands for a byte that starts no valid character; it is escaped alone and the scan
    // resumes at the next byte.
    const size_t length = character ? character->length : 0;
    const bool control =
        character && (character->code_point < 0x20 ||
                      (character->code_point >= 0x7f && character->code_point <= 0x9f) ||
                      base::IsDirectionControl(character->code_point));
    std::string shown;
    if (length == 0 || control) {
      for (size_t i = 0; i < std::max<size_t>(length, 1); ++i) {
        auto c = static_cast<unsigned char>(text[at + i]);
        shown += {'\\', 'x', kDigits[c >> 4], kDigits[c & 15]};
      }
    } else {
      shown = text.substr(at, length);
    }
    // A character or its whole escape is added or left out, never split. With limit 5, "ab" and a
    // newline give "ab...", because \x0a would make six bytes. The dots come on top of limit.
    if (out.size() + shown.size() > limit) return out + "...";
    out += shown;
    at += std::max<size_t>(length, 1);
  }
  return out;
}

std::optional<uint32_t> DecodeTls(std::string_view body) {
  FieldReader reader(body, Type::kTls);
  uint32_t flags = reader.U32();
  if (!reader.Complete()) return std::nullopt;
  return flags;
}

std::optional<size_t> EarlyTlsHelloBody(std::string_view header) {
  constexpr unsigned char kHandshake = 0x16, kMajorVersion = 0x03;
  if (header.size() < kTlsRecordHeaderSize || static_cast<unsigned char>(header[0]) != kHandshake ||
      static_cast<unsigned char>(header[1]) != kMajorVersion) {
    return std::nullopt;
  }
  // The byte at index 2, the minor version, is not checked. The length is big endian: 0x02 0x00
  // means 512.
  const size_t size = static_cast<size_t>(static_cast<unsigned char>(header[3])) << 8 |
                      static_cast<unsigned char>(header[4]);
  // With the five header bytes taken off, a body may have 1 to 4091 bytes.
  if (size == 0 || size > kMaxEarlyTlsHello - kTlsRecordHeaderSize) return std::nullopt;
  return size;
}

bool IsEarlyTlsHello(std::string_view bytes) {
  std::optional<size_t> body = EarlyTlsHelloBody(bytes);
  // A record cut short and one with bytes after it both fail this comparison.
  return body && kTlsRecordHeaderSize + *body == bytes.size();
}

}  // namespace ace::protocol
