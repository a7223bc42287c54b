/*
 * Converts between frames and wire bytes. Decoding reads the head alone, so a caller learns the
 * payload's length before the payload has arrived; FromBuffer then checks that it is all there,
 * copies it and unmasks the copy. Encoding builds the head on the stack and joins it with the
 * payload in a single allocation, and ToBuffer takes the same path.
 */
#include "websocket/frame.h"

#include <algorithm>
#include <cstring>

namespace painel {

// A kNeedMore result can leave some fields already written, so the header counts only after
// kFrame. Nothing is remembered between calls: the next try starts again at the frame's first
// byte.
DecodeStatus DecodeHeader(std::span<const std::uint8_t> buffer, FrameHeader& header) {
  if (buffer.size() < 2) return DecodeStatus::kNeedMore;
  header.fin = (buffer[0] & 0x80) != 0;
  header.rsv = buffer[0] & 0x70;
  header.opcode = buffer[0] & 0x0F;
  header.masked = (buffer[1] & 0x80) != 0;
  std::uint64_t length = buffer[1] & 0x7F;
  std::size_t p = 2;
  if (length == 126) {
    if (buffer.size() < 4) return DecodeStatus::kNeedMore;
    length = (std::uint64_t{buffer[2]} << 8) | buffer[3];
    p = 4;
  } else if (length == 127) {
    if (buffer.size() < 10) return DecodeStatus::kNeedMore;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | buffer[i];
    p = 10;
  }
  if (header.masked) {
    if (buffer.size() < p + 4) return DecodeStatus::kNeedMore;
    std::memcpy(header.mask, buffer.data() + p, 4);
    p += 4;
  } else {
    std::memset(header.mask, 0, 4);
  }
  header.payload_length = length;
  header.header_size = p;
  return DecodeStatus::kFrame;
}

std::size_t EncodeHeader(std::uint8_t opcode, bool fin, std::uint64_t payload_length,
                         std::uint8_t* out) {
  // The opcode has to fit in the low four bits; higher ones would land in the RSV and FIN bits.
  out[0] = static_cast<std::uint8_t>(opcode | (fin ? 0x80 : 0x00));
  if (payload_length <= 125) {
    out[1] = static_cast<std::uint8_t>(payload_length);
    return 2;
  }
  if (payload_length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(payload_length >> 8);
    out[3] = static_cast<std::uint8_t>(payload_length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i)
    out[2 + i] = static_cast<std::uint8_t>(payload_length >> (56 - 8 * i));
  return 10;
}

Bytes EncodeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload, bool fin) {
  std::uint8_t head[10];
  const std::size_t head_size = EncodeHeader(opcode, fin, payload.size(), head);
  Bytes wire(head_size + payload.size());
  std::memcpy(wire.data(), head, head_size);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(wire.data() + head_size, payload.data(), payload.size());
  return wire;
}

void UnMask(std::span<std::uint8_t> payload, const std::uint8_t key[4], std::size_t offset) {
  std::uint8_t rotated[8];
  // The offset lets a payload be unmasked in pieces: a piece that starts at byte 5 uses key bytes
  // 1, 2, 3, 0, 1 and so on.
  for (std::size_t i = 0; i < 8; ++i) rotated[i] = key[(offset + i) % 4];
  std::uint64_t key8;
  std::memcpy(&key8, rotated, 8);
  std::uint8_t* p = payload.data();
  std::size_t n = payload.size();
  // Eight bytes at a time: the key repeats every four, so a doubled key lines up with any word.
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    word ^= key8;
    std::memcpy(p, &word, 8);
  }
  // The loop above took a multiple of eight bytes, so the remaining zero to seven start at
  // rotated[0] again.
  for (std::size_t i = 0; i < n; ++i) p[i] ^= rotated[i];
}

// Members are initialized in declaration order, payload_length_ before unmasked_payload_, so the
// size is read before the move empties the payload.
WebSocketFrame::WebSocketFrame(std::uint8_t opcode, bool is_fin, Bytes payload)
    : opcode_(opcode),
      is_fin_(is_fin),
      payload_length_(static_cast<std::uint32_t>(payload.size())),
      unmasked_payload_(std::move(payload)) {}

Bytes WebSocketFrame::ToBuffer() const {
  // SetPayloadLength can make the length differ from the payload's size: a smaller one cuts the
  // frame short, and a larger one must not read past the end.
  const std::size_t n = std::min<std::size_t>(payload_length_, unmasked_payload_.size());
  return EncodeFrame(opcode_, {unmasked_payload_.data(), n}, is_fin_);
}

std::optional<WebSocketFrame> WebSocketFrame::FromBuffer(std::span<const std::uint8_t> buffer) {
  FrameHeader header;
  if (DecodeHeader(buffer, header) != DecodeStatus::kFrame) return std::nullopt;
  if (header.payload_length > UINT32_MAX) return std::nullopt;
  // After kFrame the buffer holds at least header_size bytes, so the subtraction cannot wrap.
  if (buffer.size() - header.header_size < header.payload_length) return std::nullopt;
  WebSocketFrame frame;
  frame.is_fin_ = header.fin && header.rsv == 0;
  frame.opcode_ = header.opcode;
  frame.payload_length_ = static_cast<std::uint32_t>(header.payload_length);
  const auto* begin = buffer.data() + header.header_size;
  frame.unmasked_payload_.assign(begin, begin + header.payload_length);
  if (header.masked) {
    std::memcpy(&frame.masking_key_, header.mask, 4);
    // Qualified because the member UnMask hides the free function inside the class.
    painel::UnMask(frame.unmasked_payload_, header.mask);
  }
  return frame;
}

void WebSocketFrame::UnMask(Bytes& payload, std::int32_t key) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &key, 4);  // little-endian host: lowest byte first, which is wire order
  painel::UnMask(payload, bytes);
}

}  // namespace painel
