#pragma once

// WebSocket frames as a client writes and reads them. No I/O.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
/// longer than kMaxFrame).
std::size_t NextFrame(const char* data, std::size_t size, Frame& frame);
