/*
 * Checks two UTF-8 routines against the same kinds of malformed input: one judges a whole string,
 * the other measures and decodes the character a string starts with. Both tables probe the edges
 * of the encoding, namely overlong forms, surrogates, the last code point and cut sequences, so a
 * change to either decoder should keep both passing.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace painel {
namespace {

struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
};
/// Failures and test lists name the row, not its bytes.
void PrintTo(const Utf8Case& row, std::ostream* os) { *os << row.name; }

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, Validates) {
  // Placed after an ASCII run too, so the eight-byte fast path hands over at every alignment.
  for (std::size_t pad = 0; pad < 9; ++pad)
    EXPECT_EQ(IsValidUtf8(std::string(pad, 'a') + GetParam().text), GetParam().valid) << "pad=" << pad;
}

// Overlong forms spell a character in more bytes than it needs: C0 AF and E0 80 AF both carry the
// bits of '/', 0x2F. F4 90 80 80 would be 0x110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(Rfc3629, Utf8, ::testing::Values(
    Utf8Case{"Empty", "", true},
    Utf8Case{"Ascii", "chamada 42", true},
    Utf8Case{"Portuguese", "Guichê 3 — senha Ação", true},
    Utf8Case{"FourByteEmoji", "\xF0\x9F\x8E\x89", true},
    Utf8Case{"LastCodePoint", "\xF4\x8F\xBF\xBF", true},
    Utf8Case{"LoneContinuation", "\x80", false},
    Utf8Case{"BadSecondByte", "\xC3\x28", false},
    Utf8Case{"OverlongTwoByte", "\xC0\xAF", false},
    Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", false},
    Utf8Case{"Surrogate", "\xED\xA0\x80", false},
    Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", false},
    Utf8Case{"TruncatedAtEnd", "\xE2\x82", false},
    Utf8Case{"InvalidLeadByte", "\xFF", false}),
    [](const auto& row) { return std::string(row.param.name); });

struct Character {
  const char* name;
  std::string text;
  std::size_t length;  // 0: no character of two bytes or more starts the text
  std::uint32_t code_point;
};
void PrintTo(const Character& row, std::ostream* os) { *os << row.name; }

class Utf8Character : public ::testing::TestWithParam<Character> {};

TEST_P(Utf8Character, ReadsTheFirstCharacterOnly) {
  std::uint32_t code_point = 0;
  ASSERT_EQ(Utf8CharacterLength(GetParam().text, code_point), GetParam().length);
  // With length 0 nothing was decoded, so what the call leaves in code_point is not part of the
  // contract tested here.
  if (GetParam().length != 0) {
    EXPECT_EQ(code_point, GetParam().code_point);
  }
}

// C3 AA decodes as (3 << 6) | 0x2A = 0xEA, and the digit after it must not count. C1 BF carries
// only 0x7F and F0 8F BF BF only 0xFFFF, so each has a shorter form and is refused.
INSTANTIATE_TEST_SUITE_P(Rfc3629, Utf8Character, ::testing::Values(
    Character{"TwoBytesThenMore", "\xC3\xAA" "3", 2, 0xEA},
    Character{"LowestTwoByte", "\xC2\x80", 2, 0x80},
    Character{"LineSeparator", "\xE2\x80\xA8", 3, 0x2028},
    Character{"LastCodePoint", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
    Character{"AsciiIsNotRead", "a", 0, 0},
    Character{"Empty", "", 0, 0},
    Character{"Cut", "\xF0\x9F\x8E", 0, 0},
    Character{"OverlongTwoByte", "\xC1\xBF", 0, 0},
    Character{"OverlongFourByte", "\xF0\x8F\xBF\xBF", 0, 0},
    Character{"Surrogate", "\xED\xBF\xBF", 0, 0},
    Character{"AboveMaximum", "\xF4\x90\x80\x80", 0, 0},
    Character{"BadThirdByte", "\xE2\x82(", 0, 0}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace painel
