/*
 * Builds a client frame in three steps: the header with the shortest length form that fits, the
 * mask key, then the payload, copied first and masked in place.
 */
#include "frame.h"

#include <cstring>

void AppendMaskedFrame(std::string& out, unsigned opcode, std::string_view payload, std::uint32_t mask) {
  char header[14];
  std::size_t h = 0;
  header[h++] = static_cast<char>(0x80 | opcode);
  const std::size_t n = payload.size();
  if (n < 126) {
    header[h++] = static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    // A payload of 300 bytes is written as 126, then 1 and 44.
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
  // Taken after the appends, which may move the string's storage.
  char* p = out.data() + at + h;
  for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<char>(p[k] ^ key[k & 3]);
}
