#pragma once
// UTF-8 as RFC 3629 defines it (no overlong forms, no surrogates, nothing above U+10FFFF), in one
// place: the validation of text messages, close reasons and envelopes, and the reading of single
// characters for the log's and JSON's escaping.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace painel {

/// True when `bytes` is well-formed UTF-8 in full.
bool IsValidUtf8(std::span<const std::uint8_t> bytes);
inline bool IsValidUtf8(std::string_view text) {
  return IsValidUtf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

/// The length of the well-formed character of two to four bytes that starts `text`, its value in
/// `code_point`; 0 when `text` starts with none (ASCII, a stray byte, a malformed or cut character).
std::size_t Utf8CharacterLength(std::string_view text, std::uint32_t& code_point);

/// Validates UTF-8 that arrives in pieces, cut anywhere, even inside a character: a bad byte is
/// found as soon as it arrives, not when the text is complete.
class Utf8Validator {
 public:
  /// False at the first byte that cannot start or continue well-formed UTF-8. Feed no more after
  /// that: the validator's state is then meaningless.
  bool Feed(std::span<const std::uint8_t> bytes);
  /// True when no character is left open: the text fed so far may end here.
  bool Complete() const { return need_ == 0; }

 private:
  std::uint8_t need_ = 0;    // continuation bytes still owed by the open character
  std::uint8_t lo_ = 0x80;   // range allowed for the next continuation byte
  std::uint8_t hi_ = 0xBF;
};

}  // namespace painel
