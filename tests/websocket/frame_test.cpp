#include "websocket/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace painel {
namespace {

Bytes Masked(std::uint8_t byte0, const std::string& text, std::array<std::uint8_t, 4> key = {1, 2, 3, 4}) {
  Bytes wire{byte0};
  if (text.size() <= 125) {
    wire.push_back(static_cast<std::uint8_t>(0x80 | text.size()));
  } else {
    wire.push_back(0x80 | 126);
    wire.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    wire.push_back(static_cast<std::uint8_t>(text.size()));
  }
  wire.insert(wire.end(), key.begin(), key.end());
  for (std::size_t i = 0; i < text.size(); ++i)
    wire.push_back(static_cast<std::uint8_t>(text[i]) ^ key[i % 4]);
  return wire;
}

Bytes Head(const Bytes& wire, std::size_t n) { return Bytes(wire.begin(), wire.begin() + static_cast<long>(n)); }

struct HeaderCase {
  std::size_t length;
  Bytes head;  // expected header bytes after byte 0
};

class EncodeLength : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(EncodeLength, UsesTheShortestLengthForm) {
  const auto& c = GetParam();
  const WebSocketFrame frame(kText, true, Bytes(c.length, 'a'));
  const Bytes wire = frame.ToBuffer();
  ASSERT_EQ(wire.size(), 1 + c.head.size() + c.length);
  EXPECT_EQ(wire[0], 0x81);
  EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 1 + static_cast<long>(c.head.size())), c.head);
}

INSTANTIATE_TEST_SUITE_P(Codec, EncodeLength, ::testing::Values(
    HeaderCase{0, {0x00}},
    HeaderCase{5, {0x05}},
    HeaderCase{125, {0x7D}},
    HeaderCase{126, {0x7E, 0x00, 0x7E}},
    HeaderCase{65535, {0x7E, 0xFF, 0xFF}},
    HeaderCase{65536, {0x7F, 0, 0, 0, 0, 0, 1, 0, 0}}));

TEST(Codec, EmptyTextFrameIsTwoBytes) {
  EXPECT_EQ(WebSocketFrame(kText, true, {}).ToBuffer(), (Bytes{0x81, 0x00}));
  EXPECT_EQ(EncodeTextFrame(""), (Bytes{0x81, 0x00}));
}

TEST(Codec, BinaryFrameStartsWith0x82) {
  EXPECT_EQ(WebSocketFrame(kBinary, true, {1, 2}).ToBuffer(), (Bytes{0x82, 0x02, 1, 2}));
}

TEST(Codec, MaskedClientFrameDecodesAndReencodesUnmasked) {
  const Bytes wire = Masked(0x81, "Hello", {0x37, 0xFA, 0x21, 0x3D});
  const auto frame = WebSocketFrame::FromBuffer(wire);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Opcode(), kText);
  EXPECT_TRUE(frame->IsFin());
  EXPECT_EQ(frame->PayloadLength(), 5u);
  EXPECT_EQ(std::string(frame->UnmaskedPayload().begin(), frame->UnmaskedPayload().end()), "Hello");
  EXPECT_EQ(frame->MaskingKey(), 0x3D21FA37);  // first wire byte in the lowest byte
  const Bytes again = frame->ToBuffer();
  EXPECT_EQ(again, (Bytes{0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}));
}

TEST(Codec, SixteenBitLengthKeyAndPayloadPositions) {
  const std::string text(300, 'z');
  const Bytes wire = Masked(0x82, text, {9, 8, 7, 6});
  ASSERT_EQ(wire[2], 0x01);
  ASSERT_EQ(wire[3], 0x2C);
  const auto frame = WebSocketFrame::FromBuffer(wire);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->PayloadLength(), 300u);
  EXPECT_EQ(frame->MaskingKey(), 0x06070809);
  EXPECT_EQ(frame->UnmaskedPayload(), Bytes(text.begin(), text.end()));
}

TEST(Codec, RsvBitMakesTheFrameReadAsNotFinal) {
  const auto frame = WebSocketFrame::FromBuffer(Masked(0xC1, "a"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Opcode(), kText);
  EXPECT_FALSE(frame->IsFin());
}

TEST(Codec, ReservedOpcodesPassThrough) {
  const auto frame = WebSocketFrame::FromBuffer(Bytes{0x83, 0x00});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Opcode(), 3);
}

TEST(Codec, IncompleteBufferGivesNothingAtEveryCut) {
  const Bytes wire = Masked(0x81, std::string(200, 'q'));
  for (std::size_t n = 0; n < wire.size(); ++n)
    EXPECT_FALSE(WebSocketFrame::FromBuffer(Head(wire, n))) << "n=" << n;
  EXPECT_TRUE(WebSocketFrame::FromBuffer(wire));
}

TEST(Codec, LengthBeyondThirtyTwoBitsIsRefusedNotTruncated) {
  const Bytes wire{0x82, 0x7F, 0, 0, 0, 1, 0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e'};
  EXPECT_FALSE(WebSocketFrame::FromBuffer(wire));
  FrameHeader header;
  ASSERT_EQ(DecodeHeader(wire, header), DecodeStatus::kFrame);
  EXPECT_EQ(header.payload_length, 0x100000005ull);
}

TEST(Codec, UnMaskTwiceRestoresAndHonoursOffset) {
  Bytes data(37);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes original = data;
  WebSocketFrame::UnMask(data, 0x11223344);
  EXPECT_NE(data, original);
  EXPECT_EQ(data[0], original[0] ^ 0x44);
  WebSocketFrame::UnMask(data, 0x11223344);
  EXPECT_EQ(data, original);

  // Unmasking in two pieces, the second starting at key byte 3, equals unmasking at once.
  const std::uint8_t key[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  Bytes whole = original, split = original;
  UnMask(whole, key);
  UnMask(std::span(split).first(7), key);
  UnMask(std::span(split).subspan(7), key, 7);
  EXPECT_EQ(whole, split);
}

}  // namespace
}  // namespace painel
