#pragma once
// One WebSocket frame (RFC 6455 base framing) to bytes and back. No I/O, no state between calls.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace painel {

using Bytes = std::vector<std::uint8_t>;

/// Opcodes this server acts on; the others pass through the codec unchanged.
enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

/// What one look at the start of a buffer found.
enum class DecodeStatus { kNeedMore, kFrame };

/// A decoded frame head; the payload is not touched.
struct FrameHeader {
  bool fin = false;               // FIN bit
  std::uint8_t rsv = 0;           // RSV1..RSV3 as the bits 0x40, 0x20, 0x10
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint8_t mask[4] = {};      // key bytes in wire order
  std::uint64_t payload_length = 0;
  std::size_t header_size = 0;    // bytes before the payload
};

/// Reads a frame head from the start of `buffer`. kNeedMore when the head is not complete yet;
/// the payload may still be missing when kFrame is returned: check `header_size +
/// payload_length` against what is there.
DecodeStatus DecodeHeader(std::span<const std::uint8_t> buffer, FrameHeader& header);

/// Writes the head of an unmasked frame into `out` (at most 10 bytes) and returns its size.
std::size_t EncodeHeader(std::uint8_t opcode, bool fin, std::uint64_t payload_length,
                         std::uint8_t* out);

/// A whole unmasked frame, ready for the wire.
Bytes EncodeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload, bool fin = true);
inline Bytes EncodeTextFrame(std::string_view text) {
  return EncodeFrame(kText, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

/// XORs `payload` in place with the four key bytes, starting at key byte `offset % 4`.
void UnMask(std::span<std::uint8_t> payload, const std::uint8_t key[4], std::size_t offset = 0);

/// One frame as an object: opcode, final flag, unmasked payload.
class WebSocketFrame {
 public:
  /// An empty frame: opcode 0, not final, no payload, key 0, not masked.
  WebSocketFrame() = default;
  /// A frame to send; never masked.
  WebSocketFrame(std::uint8_t opcode, bool is_fin, Bytes payload);

  std::uint8_t Opcode() const { return opcode_; }
  void SetOpcode(std::uint8_t opcode) { opcode_ = opcode; }
  bool IsFin() const { return is_fin_; }
  void SetIsFin(bool is_fin) { is_fin_ = is_fin; }
  std::uint32_t PayloadLength() const { return payload_length_; }
  void SetPayloadLength(std::uint32_t length) { payload_length_ = length; }
  const Bytes& UnmaskedPayload() const { return unmasked_payload_; }
  void SetUnmaskedPayload(Bytes payload) { unmasked_payload_ = std::move(payload); }
  /// The key bytes as they stand on the wire, the first in the lowest byte.
  std::int32_t MaskingKey() const { return masking_key_; }
  void SetMaskingKey(std::int32_t key) { masking_key_ = key; }
  /// Outgoing frames are never masked; kept for completeness of the frame's description.
  bool IsMasked() const { return is_masked_; }
  void SetIsMasked(bool is_masked) { is_masked_ = is_masked; }

  /// The frame as wire bytes, unmasked, with the shortest length form.
  Bytes ToBuffer() const;

  /// Decodes the frame at the start of `buffer`. std::nullopt when the head or the payload is
  /// not complete, or the declared length does not fit in 32 bits. FIN reads as set only when
  /// all three RSV bits are clear.
  static std::optional<WebSocketFrame> FromBuffer(std::span<const std::uint8_t> buffer);

  /// XORs `payload` with the key whose lowest byte is the first key byte on the wire. Applying
  /// it twice restores the input.
  static void UnMask(Bytes& payload, std::int32_t key);

 private:
  std::uint8_t opcode_ = 0;
  bool is_fin_ = false;
  std::uint32_t payload_length_ = 0;
  Bytes unmasked_payload_;
  std::int32_t masking_key_ = 0;
  bool is_masked_ = false;
};

}  // namespace painel
