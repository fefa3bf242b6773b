/*
 * Checks the wire format through its public functions: hellos, round trips of messages, refusal of
 * malformed bodies and the escaping of direction controls. The message tests encode a frame, strip
 * its header with BodyOf and decode the rest, so a change made to only one side shows up here.
 */
#include "protocol/wire.h"

#include <gtest/gtest.h>

namespace protocol = ace::protocol;

namespace {

// The body of a whole frame, after checking that its header announces exactly that body.
std::string BodyOf(const std::string& frame) {
  // EXPECT is used because gtest's ASSERT macros work only in functions that return void.
  EXPECT_GE(frame.size(), protocol::kFrameHeaderSize);
  EXPECT_EQ(protocol::BodyLength(frame.substr(0, protocol::kFrameHeaderSize)),
            frame.size() - protocol::kFrameHeaderSize);
  return frame.substr(protocol::kFrameHeaderSize);
}

TEST(ProtocolTest, HelloCarriesMagicAndVersion) {
  EXPECT_EQ(protocol::Hello().size(), protocol::kHelloSize);
  EXPECT_EQ(protocol::ParseHello(protocol::Hello()), protocol::kVersion);
  EXPECT_EQ(protocol::ParseHello(std::string("DICTSV\x01\x02", 8)), 0x0102);
  // Eight bytes long, so it is the magic that fails and not the size; the next case has the right
  // magic but only seven bytes.
  EXPECT_EQ(protocol::ParseHello("GET / HT"), std::nullopt);
  EXPECT_EQ(protocol::ParseHello("DICTSV\x01"), std::nullopt);
}

TEST(ProtocolTest, MessagesSurviveTheRoundTrip) {
  // Bytes that a text-based encoding would trip on: NUL, separators, non-ASCII.
  const std::string odd("a\0b\\c/\xc3\xa9\n", 9);
  // The user name is split into two literals because a hex escape would otherwise take the
  // following b as another digit.
  protocol::Open open{odd,
                      "b\xc3\xb6"
                      "b",
                      "n,,n=bob,r=abc"};
  std::optional<protocol::Open> open_back =
      protocol::DecodeOpen(BodyOf(protocol::EncodeOpen(open)));
  // ASSERT stops the test here, before an empty optional is dereferenced below.
  ASSERT_TRUE(open_back);
  EXPECT_EQ(open_back->path, open.path);
  EXPECT_EQ(open_back->user, open.user);
  EXPECT_EQ(open_back->sasl, open.sasl);

  EXPECT_EQ(protocol::DecodeSasl(BodyOf(protocol::EncodeSasl(odd))), odd);

  protocol::Result result{ace::code::kLoginFailed, odd, "v=xyz"};
  std::optional<protocol::Result> result_back =
      protocol::DecodeResult(BodyOf(protocol::EncodeResult(result)));
  ASSERT_TRUE(result_back);
  EXPECT_EQ(result_back->code, result.code);
  EXPECT_EQ(result_back->text, result.text);
  EXPECT_EQ(result_back->sasl, result.sasl);

  EXPECT_TRUE(protocol::IsGoodbye(BodyOf(protocol::EncodeGoodbye())));
  EXPECT_EQ(protocol::TypeOf(BodyOf(protocol::EncodeGoodbye())), protocol::Type::kGoodbye);

  const uint32_t flags = protocol::kTls | protocol::kChannelBinding;
  EXPECT_EQ(protocol::DecodeTls(BodyOf(protocol::EncodeTls(flags))), flags);
  // Zero flags are still a complete message, as from a side that offers nothing.
  EXPECT_EQ(protocol::TypeOf(BodyOf(protocol::EncodeTls(0))), protocol::Type::kTls);
}

TEST(ProtocolTest, MalformedBodiesAreRefused) {
  const std::string open = BodyOf(protocol::EncodeOpen({"/x", "u", "s"}));
  // The last field still announces one byte, but none is left.
  EXPECT_FALSE(protocol::DecodeOpen(open.substr(0, open.size() - 1))) << "a field cut short";
  EXPECT_FALSE(protocol::DecodeOpen(open + "x")) << "bytes left over";
  // The body is well formed, so the type byte alone causes the refusal.
  EXPECT_FALSE(protocol::DecodeSasl(open)) << "another type";
  EXPECT_FALSE(protocol::DecodeOpen("")) << "empty";
  // A string length far past the end, as garbage would give.
  EXPECT_FALSE(protocol::DecodeSasl(std::string("\x02\xff\xff\xff\xff", 5)));
  // A Goodbye is its type byte and nothing more, so even one zero byte after it is too many.
  EXPECT_FALSE(protocol::IsGoodbye(std::string("\x04\x00", 2)));
  EXPECT_FALSE(protocol::DecodeTls(std::string("\x05\x00\x00\x01", 4))) << "flags cut short";
  EXPECT_FALSE(protocol::DecodeTls(open)) << "an Open is not a Tls message";
  // No enumerator has the value 9.
  EXPECT_EQ(protocol::TypeOf("\x09"), std::nullopt);
}

TEST(ProtocolTest, SafeTextShowsDirectionControlsAsBytes) {
  // Each control, and its neighbours that are ordinary characters and stay.
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"\xd8\x9c", "\\xd8\\x9c"},                                      // U+061C
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},  // U+200E, U+200F
      {"\xe2\x80\xaa\xe2\x80\xae", "\\xe2\\x80\\xaa\\xe2\\x80\\xae"},  // U+202A, U+202E
      {"\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},  // U+2066, U+2069
      {"\xd8\x9b\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xd8\x9b\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},  // U+061B, 200D, 202F, 2065,
                                                                     // 206A
  };
  // The longest expected text has 24 bytes, so the limit of 100 cuts nothing and only the escaping
  // is tested.
  for (const auto& c : cases) EXPECT_EQ(protocol::SafeText(c.text, 100), c.shown) << c.shown;
}

}  // namespace
