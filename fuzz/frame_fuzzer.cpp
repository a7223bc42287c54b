// The frame codec on any bytes: every frame in the input is decoded in turn the way a connection
// walks its receive buffer, each head checked against RFC 6455's layout read bit by bit, each
// payload against a byte-wise unmasking, and each decoded frame encoded again and decoded back.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "check.h"
#include "websocket/frame.h"

namespace {

using painel::Bytes;
using painel::DecodeStatus;
using painel::FrameHeader;
using painel::WebSocketFrame;

/// The head size RFC 6455 gives these bytes, or nothing while the bytes that say it are missing.
std::optional<std::size_t> HeadSize(std::span<const std::uint8_t> wire) {
  if (wire.size() < 2) return std::nullopt;
  const std::size_t length7 = wire[1] & 0x7F;
  const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
  return 2 + extended + ((wire[1] & 0x80) ? 4 : 0);
}

std::uint64_t BigEndian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = value * 256 + b;
  return value;
}

void CheckHeader(std::span<const std::uint8_t> wire, const FrameHeader& header) {
  const std::size_t size = *HeadSize(wire);
  FUZZ_CHECK(header.header_size == size);
  FUZZ_CHECK(header.fin == ((wire[0] >> 7) == 1));
  FUZZ_CHECK(header.rsv == (wire[0] & 0x70));
  FUZZ_CHECK(header.opcode == (wire[0] & 0x0F));
  FUZZ_CHECK(header.masked == ((wire[1] >> 7) == 1));
  const std::size_t length7 = wire[1] & 0x7F;
  const std::uint64_t length = length7 == 126   ? BigEndian(wire.subspan(2, 2))
                               : length7 == 127 ? BigEndian(wire.subspan(2, 8))
                                                : length7;
  FUZZ_CHECK(header.payload_length == length);
  const std::uint8_t none[4] = {};
  FUZZ_CHECK(std::memcmp(header.mask, header.masked ? wire.data() + size - 4 : none, 4) == 0);
}

/// Encoding the decoded frame and decoding that again gives the same frame, unmasked, its head
/// in the shortest form.
void CheckRoundTrip(const WebSocketFrame& frame) {
  const Bytes wire = frame.ToBuffer();
  const std::size_t n = frame.UnmaskedPayload().size();
  FUZZ_CHECK(wire.size() == (n <= 125 ? 2 : n <= 0xFFFF ? 4 : 10) + n);
  FUZZ_CHECK((wire[0] & 0x70) == 0 && (wire[1] & 0x80) == 0);
  const auto again = WebSocketFrame::FromBuffer(wire);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Opcode() == frame.Opcode());
  FUZZ_CHECK(again->IsFin() == frame.IsFin());
  FUZZ_CHECK(again->UnmaskedPayload() == frame.UnmaskedPayload());
}

/// Any 64-bit length the wire declares survives EncodeHeader and DecodeHeader, in the shortest
/// form.
void CheckEncodeHeader(const FrameHeader& decoded) {
  std::uint8_t head[10];
  const std::size_t n = painel::EncodeHeader(decoded.opcode, decoded.fin, decoded.payload_length, head);
  const std::uint64_t length = decoded.payload_length;
  FUZZ_CHECK(n == (length <= 125 ? 2u : length <= 0xFFFF ? 4u : 10u));
  FrameHeader header;
  FUZZ_CHECK(painel::DecodeHeader({head, n}, header) == DecodeStatus::kFrame);
  FUZZ_CHECK(header.header_size == n && header.payload_length == length);
  FUZZ_CHECK(header.opcode == decoded.opcode && header.fin == decoded.fin);
  FUZZ_CHECK(header.rsv == 0 && !header.masked);
}

/// UnMask in one call, in two calls split anywhere, and twice: against key[(offset + i) % 4].
void CheckUnMask(std::span<const std::uint8_t> payload, const std::uint8_t key[4], std::size_t cut) {
  Bytes expected(payload.begin(), payload.end());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] ^= key[i % 4];
  Bytes whole(payload.begin(), payload.end());
  painel::UnMask(whole, key);
  FUZZ_CHECK(whole == expected);
  Bytes split(payload.begin(), payload.end());
  cut = split.empty() ? 0 : cut % (split.size() + 1);
  painel::UnMask(std::span(split).first(cut), key);
  painel::UnMask(std::span(split).subspan(cut), key, cut);
  FUZZ_CHECK(split == expected);
  painel::UnMask(whole, key);
  FUZZ_CHECK(std::equal(whole.begin(), whole.end(), payload.begin(), payload.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    FrameHeader header;
    const DecodeStatus status = painel::DecodeHeader(rest, header);
    const auto head_size = HeadSize(rest);
    const bool head_complete = head_size && rest.size() >= *head_size;
    FUZZ_CHECK((status == DecodeStatus::kFrame) == head_complete);
    const auto frame = WebSocketFrame::FromBuffer(rest);
    if (!head_complete) {
      FUZZ_CHECK(!frame);
      break;
    }
    CheckHeader(rest, header);
    CheckEncodeHeader(header);
    const std::size_t available = rest.size() - header.header_size;
    const bool payload_complete = header.payload_length <= available;
    FUZZ_CHECK(frame.has_value() == payload_complete);  // a payload over 4 GiB is never complete here
    if (!frame) break;

    const auto payload = rest.subspan(header.header_size, static_cast<std::size_t>(header.payload_length));
    FUZZ_CHECK(frame->Opcode() == header.opcode);
    FUZZ_CHECK(frame->IsFin() == (header.fin && header.rsv == 0));
    FUZZ_CHECK(frame->PayloadLength() == payload.size());
    Bytes unmasked(payload.begin(), payload.end());
    for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] ^= header.mask[i % 4];
    FUZZ_CHECK(frame->UnmaskedPayload() == unmasked);
    Bytes masked_again = frame->UnmaskedPayload();
    WebSocketFrame::UnMask(masked_again, frame->MaskingKey());
    FUZZ_CHECK(std::equal(masked_again.begin(), masked_again.end(), payload.begin(), payload.end()));
    CheckRoundTrip(*frame);
    CheckUnMask(payload, header.mask, header.header_size + payload.size());

    rest = rest.subspan(header.header_size + payload.size());
  }
  return 0;
}
