#pragma once

// WebSocket frames as a client writes and reads them. No I/O.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fatal.h"

enum Opcode : unsigned { kText = 0x1, kClose = 0x8, kPing = 0x9, kPong = 0xA };

constexpr std::size_t kMaxFrame = 64 * 1024;  // our messages are ~100 bytes

/// Appends a final frame with a masked payload, as a client must send it.
void AppendMaskedFrame(std::string& out, unsigned opcode, std::string_view payload, std::uint32_t mask);

struct Frame {
  unsigned opcode = 0;
  bool fin = false;
  std::string_view payload;  // into the bytes given to NextFrame
};

/// Reads the frame at the start of `data`: returns its size on the wire, or 0 when the frame is
/// not all there yet. Throws Fatal on a frame no server may send (masked, reserved bits set, or
/// longer than kMaxFrame). Inline: it runs for every frame every client receives.
inline std::size_t NextFrame(const char* data, std::size_t size, Frame& frame) {
  const auto* u = reinterpret_cast<const unsigned char*>(data);
  if (size < 2) return 0;
  const unsigned b0 = u[0], b1 = u[1];
  std::size_t header = 2;
  std::uint64_t length = b1 & 0x7F;
  if (length == 126) {
    if (size < 4) return 0;
    length = (std::uint64_t{u[2]} << 8) | u[3];
    header = 4;
  } else if (length == 127) {
    if (size < 10) return 0;
    length = 0;
    for (int k = 0; k < 8; ++k) length = (length << 8) | u[2 + k];
    header = 10;
  }
  if (b1 & 0x80) throw Fatal("the server sent a masked frame");
  if (b0 & 0x70) throw Fatal("the server sent a frame with reserved bits set");
  if (length > kMaxFrame) throw Fatal("the server sent a frame of " + std::to_string(length) + " bytes");
  if (size - header < length) return 0;
  frame.opcode = b0 & 0x0F;
  frame.fin = (b0 & 0x80) != 0;
  frame.payload = std::string_view(data + header, static_cast<std::size_t>(length));
  return header + static_cast<std::size_t>(length);
}
