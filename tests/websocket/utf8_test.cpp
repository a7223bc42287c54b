#include "websocket/utf8.h"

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

}  // namespace
}  // namespace painel
