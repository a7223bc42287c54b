#pragma once
// The conversion of the configured port text to a number, with the rules and error texts that
// operators of this server know.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace painel {

/// A text that is not a valid integer or port; what() is the text shown to the operator.
class ConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Signed 32-bit conversion: optional leading blanks, an optional sign, then decimal digits, or
/// hexadecimal digits after "$", "x" or "0x" (x in either case). Anything after the number
/// (trailing blanks included), an empty text or a value outside the 32-bit range throws
/// ConvertError("'<text>' is not a valid integer value").
std::int32_t StrToInt(std::string_view text);

/// StrToInt, then the range of a TCP port: outside 0..65535 throws
/// ConvertError("'<text>' is not a valid port number").
std::uint16_t StrToPort(std::string_view text);

}  // namespace painel
