#pragma once
// UTF-8 validation for text messages and close reasons (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).

#include <cstdint>
#include <span>
#include <string_view>

namespace painel {

/// True when `bytes` is well-formed UTF-8 in full.
bool IsValidUtf8(std::span<const std::uint8_t> bytes);
inline bool IsValidUtf8(std::string_view text) {
  return IsValidUtf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace painel
