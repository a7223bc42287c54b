/*
 * Converts port texts to a 32-bit integer and to a port number and checks the value or the exact
 * error text of each. Every row goes through the same body, which takes one of three ways: not an
 * integer, an integer but no port, or valid as both. The expected values in the row choose the
 * way.
 */
#include "core/port.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace painel {
namespace {

/// One port text and what each conversion makes of it; nullopt: refused.
struct PortText {
  const char* name;
  std::string text;
  // Holds the signed result even where it is no port, such as -16 for "-$10".
  std::optional<std::int32_t> integer;
  std::optional<std::uint16_t> port;  // meaningful only when `integer` is set
};

/// Failures show the text, not the bytes of the row.
void PrintTo(const PortText& row, std::ostream* os) { *os << '\'' << row.text << '\''; }

class Conversion : public ::testing::TestWithParam<PortText> {};

TEST_P(Conversion, GivesTheValueOrTheOperatorsErrorText) {
  const PortText& row = GetParam();
  if (!row.integer) {
    try {
      StrToInt(row.text);
      FAIL() << "accepted '" << row.text << "'";
    } catch (const ConvertError& e) {
      EXPECT_EQ(e.what(), "'" + row.text + "' is not a valid integer value");
    }
    // The port conversion reports the integer error first, not a port error.
    EXPECT_THROW(StrToPort(row.text), ConvertError);
    // Nothing more to check: a text that is no integer has no port value either.
    return;
  }
  EXPECT_EQ(StrToInt(row.text), *row.integer);
  if (row.port) {
    EXPECT_EQ(StrToPort(row.text), *row.port);
    return;
  }
  try {
    StrToPort(row.text);
    FAIL() << "port '" << row.text << "' accepted";
  } catch (const ConvertError& e) {
    // 65536 and -1 end here: both are good integers, but they lie outside 0 to 65535, so the
    // message speaks of a port number.
    EXPECT_EQ(e.what(), "'" + row.text + "' is not a valid port number");
  }
}

constexpr std::optional<std::int32_t> kNotInt;
constexpr std::optional<std::uint16_t> kNotPort;

// Range is judged on the signed value. $80000000 is 2147483648, one past the top, and is refused
// rather than wrapped to a negative number, while -0x80000000 is exactly the lowest value and
// passes. That lowest value is written -2147483647 - 1 because the literal 2147483648 does not fit
// a 32-bit int. Blanks are accepted only in front, and a tab does not count as one.
INSTANTIATE_TEST_SUITE_P(
    Texts, Conversion,
    ::testing::Values(
        PortText{"Plain", "5414", 5414, 5414},
        PortText{"LeadingBlanks", "  42", 42, 42},
        PortText{"PlusSign", "+7", 7, 7},
        PortText{"MinusZero", "-0", 0, 0},
        PortText{"ZeroPortBindsAFreeOne", "0", 0, 0},
        PortText{"LeadingZeros", "000000000000000000008080", 8080, 8080},
        PortText{"DollarHex", "$1F", 31, 31},
        PortText{"ZeroXHex", "0x1f", 31, 31},
        PortText{"UpperZeroXHex", "0X1F", 31, 31},
        PortText{"BareXHex", "x1F", 31, 31},
        PortText{"BareUpperXHex", "X1f", 31, 31},
        PortText{"SignBeforeHexPrefix", "-$10", -16, kNotPort},
        PortText{"HighestPort", "65535", 65535, 65535},
        PortText{"PortPastTheTop", "65536", 65536, kNotPort},
        PortText{"NegativePort", "-1", -1, kNotPort},
        PortText{"Int32Max", "2147483647", 2147483647, kNotPort},
        PortText{"Int32Min", "-2147483648", -2147483647 - 1, kNotPort},
        PortText{"HexInt32Min", "-0x80000000", -2147483647 - 1, kNotPort},
        PortText{"Empty", "", kNotInt, kNotPort},
        PortText{"BlanksOnly", "   ", kNotInt, kNotPort},
        PortText{"SignOnly", "-", kNotInt, kNotPort},
        PortText{"PrefixOnly", "0x", kNotInt, kNotPort},
        PortText{"DollarOnly", "$", kNotInt, kNotPort},
        PortText{"TrailingBlank", "42 ", kNotInt, kNotPort},
        PortText{"TrailingLetter", "4a", kNotInt, kNotPort},
        PortText{"HexDigitWithoutPrefix", "1F", kNotInt, kNotPort},
        PortText{"BlankAfterSign", "- 5", kNotInt, kNotPort},
        PortText{"TwoSigns", "+-5", kNotInt, kNotPort},
        PortText{"LeadingTab", "\t42", kNotInt, kNotPort},
        PortText{"Fraction", "54.14", kNotInt, kNotPort},
        PortText{"PastInt32Max", "2147483648", kNotInt, kNotPort},
        PortText{"PastInt32Min", "-2147483649", kNotInt, kNotPort},
        PortText{"HexPastInt32Max", "$80000000", kNotInt, kNotPort},
        PortText{"FarPastInt64", "99999999999999999999999", kNotInt, kNotPort}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace painel
