#include "text/utf8.h"

#include <cstring>

namespace painel {
namespace {

/// The character a lead byte starts: how many continuation bytes follow and the range allowed for
/// the first of them. False for a byte that cannot start a character.
bool Lead(std::uint8_t c, std::uint8_t& need, std::uint8_t& lo, std::uint8_t& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return false;
  }
  return true;
}

/// The first byte at or after `p` that is not ASCII. Call records are mostly ASCII: eight bytes at
/// a time.
const std::uint8_t* SkipAscii(const std::uint8_t* p, const std::uint8_t* end) {
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ull) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

}  // namespace

std::size_t Utf8CharacterLength(std::string_view text, std::uint32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t need = 0, lo = 0, hi = 0;
  if (text.empty() || !Lead(byte(0), need, lo, hi) || text.size() <= need) return 0;
  code_point = byte(0) & (need == 1 ? 0x1Fu : need == 2 ? 0x0Fu : 0x07u);
  for (std::size_t i = 1; i <= need; ++i, lo = 0x80, hi = 0xBF) {
    if (byte(i) < lo || byte(i) > hi) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3Fu);
  }
  return need + std::size_t{1};
}

bool IsValidUtf8(std::span<const std::uint8_t> bytes) {
  Utf8Validator validator;
  return validator.Feed(bytes) && validator.Complete();
}

bool Utf8Validator::Feed(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  for (;;) {
    for (; need_ > 0; --need_, ++p) {
      if (p == end) return true;  // the character goes on in the next piece
      if (*p < lo_ || *p > hi_) return false;
      lo_ = 0x80;
      hi_ = 0xBF;
    }
    p = SkipAscii(p, end);
    if (p == end) return true;
    if (!Lead(*p++, need_, lo_, hi_)) return false;
  }
}

}  // namespace painel
