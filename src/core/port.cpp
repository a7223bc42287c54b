#include "core/port.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace painel {
namespace {

/// The value of one digit in `base`, or nullopt when `c` is not one.
std::optional<int> DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  if (value < 0 || value >= base) return std::nullopt;
  return value;
}

/// Removes a hexadecimal prefix ("$", "x", "0x", either case of x) from `rest`; true when one was there.
bool ConsumeHexPrefix(std::string_view& rest) {
  if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X')) {
    rest.remove_prefix(1);
    return true;
  }
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    rest.remove_prefix(2);
    return true;
  }
  return false;
}

/// The whole of `digits` as a magnitude no larger than `limit`; nullopt for no digits, a stray
/// character or a larger value. Checked digit by digit, so no length of text can overflow.
std::optional<std::uint32_t> ParseMagnitude(std::string_view digits, int base, std::uint32_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    auto digit = DigitValue(c, base);
    if (!digit) return std::nullopt;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(*digit);
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<std::uint32_t>(magnitude);
}

/// The operator sees the port exactly as typed, blanks included.
[[noreturn]] void Refuse(std::string_view text, const char* what) {
  throw ConvertError("'" + std::string(text) + "' is not a valid " + what);
}

}  // namespace

std::int32_t StrToInt(std::string_view text) {
  std::string_view rest = text;
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  bool negative = false;
  if (rest.starts_with('+') || rest.starts_with('-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const int base = ConsumeHexPrefix(rest) ? 16 : 10;
  // The negative side reaches one further than the positive one.
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  const auto magnitude = ParseMagnitude(rest, base, negative ? kMax + 1 : kMax);
  if (!magnitude) Refuse(text, "integer value");
  const auto wide = static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int32_t>(negative ? -wide : wide);
}

std::uint16_t StrToPort(std::string_view text) {
  const std::int32_t value = StrToInt(text);
  if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) Refuse(text, "port number");
  return static_cast<std::uint16_t>(value);
}

}  // namespace painel
