// The UTF-8 validator against a plain decoder written from RFC 3629's definition: both must call
// the same inputs well-formed, wherever the input starts relative to the validator's eight-byte
// ASCII steps.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "check.h"
#include "text/utf8.h"

namespace {

/// One code point at a time: the length from the lead byte's high bits, the value from the
/// payload bits, then the three rules (shortest form, no surrogate, at most U+10FFFF).
bool ReferenceIsValid(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    std::size_t length;
    std::uint32_t value;
    if ((lead & 0x80) == 0x00) {
      length = 1, value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07u;
    } else {
      return false;  // a continuation byte without a lead, or 0xF8..0xFF
    }
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (bytes[i + k] & 0x3Fu);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length]) return false;
    if (value >= 0xD800 && value <= 0xDFFF) return false;
    if (value > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const bool valid = ReferenceIsValid(input);
  FUZZ_CHECK(painel::IsValidUtf8(input) == valid);
  FUZZ_CHECK(painel::IsValidUtf8(std::string_view(reinterpret_cast<const char*>(data), size)) == valid);

  // The same bytes behind 1..7 ASCII letters: the validator's word steps now cut them elsewhere.
  std::vector<std::uint8_t> shifted(1 + (size ? data[0] % 7 : 0), 'a');
  shifted.insert(shifted.end(), data, data + size);
  FUZZ_CHECK(painel::IsValidUtf8(shifted) == valid);

  // The reader of single characters agrees: the input reads to its end one character at a time
  // just when it is well-formed.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (std::uint32_t code_point = 0; !rest.empty();) {
    const std::size_t length =
        static_cast<std::uint8_t>(rest[0]) < 0x80 ? 1 : painel::Utf8CharacterLength(rest, code_point);
    if (length == 0) break;
    rest.remove_prefix(length);
  }
  FUZZ_CHECK(rest.empty() == valid);

  // Well-formed text stays well-formed cut at a code point boundary, and broken text anywhere
  // breaks the whole.
  if (size >= 2) {
    const std::size_t cut = data[size - 1] % size;
    const auto head = input.first(cut), tail = input.subspan(cut);
    if (ReferenceIsValid(head) && ReferenceIsValid(tail)) FUZZ_CHECK(painel::IsValidUtf8(input));
    if (!painel::IsValidUtf8(head) && cut > 0 && (data[cut] & 0xC0) != 0x80)
      FUZZ_CHECK(!painel::IsValidUtf8(input));
  }
  return 0;
}
