// Fuzzes the wire protocol's decoders with any body a peer may send. A body that decodes must
// encode back to the very same bytes: the format has one spelling per message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/wire.h"

namespace protocol = ace::protocol;

namespace {

void ExpectSameBody(const std::string& frame, std::string_view body) {
  if (frame.substr(protocol::kFrameHeaderSize) != body) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size >= protocol::kHelloSize) protocol::ParseHello(bytes.substr(0, protocol::kHelloSize));
  if (size >= protocol::kFrameHeaderSize) {
    protocol::BodyLength(bytes.substr(0, protocol::kFrameHeaderSize));
  }
  protocol::TypeOf(bytes);
  if (auto open = protocol::DecodeOpen(bytes)) ExpectSameBody(protocol::EncodeOpen(*open), bytes);
  if (auto sasl = protocol::DecodeSasl(bytes)) ExpectSameBody(protocol::EncodeSasl(*sasl), bytes);
  if (auto result = protocol::DecodeResult(bytes)) {
    ExpectSameBody(protocol::EncodeResult(*result), bytes);
  }
  if (protocol::IsGoodbye(bytes)) ExpectSameBody(protocol::EncodeGoodbye(), bytes);
  return 0;
}
