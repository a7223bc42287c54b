#include "frame.h"

#include <cstring>

#include "fatal.h"

void AppendMaskedFrame(std::string& out, unsigned opcode, std::string_view payload, std::uint32_t mask) {
  char header[14];
  std::size_t h = 0;
  header[h++] = static_cast<char>(0x80 | opcode);
  const std::size_t n = payload.size();
  if (n < 126) {
    header[h++] = static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    header[h++] = static_cast<char>(0x80 | 126);
    header[h++] = static_cast<char>(n >> 8);
    header[h++] = static_cast<char>(n & 0xFF);
  } else {
    header[h++] = static_cast<char>(0x80 | 127);
    for (int k = 7; k >= 0; --k) header[h++] = static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * k)) & 0xFF);
  }
  char key[4];
  std::memcpy(key, &mask, 4);
  std::memcpy(header + h, key, 4);
  h += 4;
  const std::size_t at = out.size();
  out.append(header, h);
  out.append(payload);
  char* p = out.data() + at + h;
  for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<char>(p[k] ^ key[k & 3]);
}

std::size_t NextFrame(const char* data, std::size_t size, Frame& frame) {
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
