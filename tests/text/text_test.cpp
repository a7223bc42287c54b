/*
 * Exercises the text helpers on literal bytes: trimming, ASCII case folding, comma splitting, and
 * the escaping behind journal lines, install errors and JSON strings. Single assertions cover the
 * simpler helpers, while the splitter and two of the escapers run tables of rows through
 * parameterized fixtures. The journal and JSON tables share one row type but are bound to separate
 * fixtures, because the same raw bytes have different expected results in each.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace painel {
namespace {

TEST(Trim, DropsEveryCharacterUpToCode32AtBothEnds) {
  // The literal is split after \x01 because a hex escape takes every hex digit that follows it, so
  // 5414 would be swallowed into the escape.
  EXPECT_EQ(Trim(" \t\r\n\x01" "5414 \x1f"), "5414");
  EXPECT_EQ(Trim("54 14"), "54 14");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim("\xC3\xA9"), "\xC3\xA9");  // bytes above 127 are text, not blanks
}

TEST(Trim, WithASetDropsOnlyThoseBytes) {
  EXPECT_EQ(Trim(" \t6000\x01\r ", " \t\r"), "6000\x01");
  EXPECT_EQ(Trim(" \t\r", " \t\r"), "");
  EXPECT_EQ(Trim("", " "), "");
}

TEST(EqualsIgnoringCase, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(EqualsIgnoringCase("https://Painel.Example", "HTTPS://painel.example"));
  EXPECT_FALSE(EqualsIgnoringCase("abc", "abcd"));
  // '[' is 0x5B and '{' is 0x7B, the same 0x20 apart as 'A' and 'a', so folding by that bit alone
  // would make them equal.
  EXPECT_FALSE(EqualsIgnoringCase("[", "{"));  // one case step apart, but no letters
  // Outside ASCII no locale folds anything: É and é stay different, byte for byte.
  EXPECT_FALSE(EqualsIgnoringCase("\xC3\x89", "\xC3\xA9"));
  EXPECT_TRUE(EqualsIgnoringCase("\xC3\xA9", "\xC3\xA9"));
}

/// A comma-separated list and its items as the splitter hands them on: callers trim and skip.
struct Listed {
  const char* name;
  std::string list;
  std::vector<std::string> items;
};
void PrintTo(const Listed& row, std::ostream* os) { *os << row.name; }

class CommaItemsTest : public ::testing::TestWithParam<Listed> {};

TEST_P(CommaItemsTest, GivesEveryItemAsWritten) {
  std::vector<std::string> items;
  for (const std::string_view item : CommaItems(GetParam().list)) items.emplace_back(item);
  EXPECT_EQ(items, GetParam().items);
}

// n commas give n + 1 items: two commas alone give three empty items, and the empty list still
// gives one.
INSTANTIATE_TEST_SUITE_P(
    Lists, CommaItemsTest,
    ::testing::Values(Listed{"OneItem", "cpu", {"cpu"}},
                      Listed{"BlanksStay", " a , b", {" a ", " b"}},
                      Listed{"EmptyListIsOneEmptyItem", "", {""}},
                      Listed{"EmptyItemBetween", "a,,b", {"a", "", "b"}},
                      Listed{"TrailingComma", "a,", {"a", ""}},
                      Listed{"LeadingComma", ",a", {"", "a"}},
                      Listed{"OnlyCommas", ",,", {"", "", ""}}));

TEST(CommaItems, StopsWhereTheCallerFindsItsItem) {
  const CommaItems listed("cpuacct,cpu,memory");
  const auto cpu = std::ranges::find(listed, "cpu");
  ASSERT_NE(cpu, listed.end());
  EXPECT_EQ(*std::ranges::next(cpu), "memory");
  const CommaItems others("cpuacct,cpuset");
  EXPECT_TRUE(std::ranges::find(others, "cpu") == others.end());
}

/// A line as a client or the system may write it, and the one line that goes to the journal.
struct Escape {
  const char* name;
  std::string raw;
  // In the JSON rows this is the expected text between the quotes, which the test adds itself.
  std::string logged;
};
/// Failures and test lists name the row, not its bytes.
void PrintTo(const Escape& row, std::ostream* os) { *os << row.name; }

class OneLineTest : public ::testing::TestWithParam<Escape> {};

TEST_P(OneLineTest, EscapesWhatCouldStartOrHideAnEntry) {
  const std::string logged = OneLine(GetParam().raw);
  EXPECT_EQ(logged, GetParam().logged);
  // The cast matters where char is signed: bytes above 127 would be negative there and fail the
  // comparison.
  for (const char c : logged) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "a control byte is left";
}

// OtherControlsAsHex passes its length, 6, because the literal starts with a NUL that would
// otherwise end the string at once. Bytes that form no valid character are escaped one by one: the
// surrogate \xED\xA0\x80 gives three escapes, not one.
INSTANTIATE_TEST_SUITE_P(
    Lines, OneLineTest,
    ::testing::Values(
        Escape{"PlainCallUnchanged", R"(>10.0.0.7:{"senha":"A012","guichê":"3"})",
               R"(>10.0.0.7:{"senha":"A012","guichê":"3"})"},
        Escape{"ForgedEntry", "chamada\n#Desconectado: 10.9.9.9", "chamada\\n#Desconectado: 10.9.9.9"},
        Escape{"CarriageReturnAndTab", "a\rb\tc", "a\\rb\\tc"},
        Escape{"BackslashIsDoubled", "C:\\painel\\n", "C:\\\\painel\\\\n"},
        Escape{"OtherControlsAsHex", std::string("\x00\x1b[2J\x7f", 6), "\\x00\\x1B[2J\\x7F"},
        Escape{"C1ControlAsItsBytes", "a\xC2\x85" "b\xC2\x9B", "a\\xC2\\x85b\\xC2\\x9B"},
        Escape{"LineAndParagraphSeparators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9"},
        Escape{"TextAboveC1Unchanged", "\xC2\xA0\xC3\xA7\xE2\x82\xAC\xF0\x9F\x94\x94", "\xC2\xA0\xC3\xA7\xE2\x82\xAC\xF0\x9F\x94\x94"},
        Escape{"InvalidBytesEachAsHex", "\xFF\xC3(\xED\xA0\x80\xC0\xAF", "\\xFF\\xC3(\\xED\\xA0\\x80\\xC0\\xAF"},
        Escape{"TruncatedSequenceAtTheEnd", "ok\xE2\x82", "ok\\xE2\\x82"},
        Escape{"Empty", "", ""}),
    [](const auto& row) { return std::string(row.param.name); });

// For a person reading an install's error: a Windows path reads as Windows writes it, and the
// error stays one line.
TEST(ReadableLine, KeepsBackslashesAndEscapesLineEnds) {
  EXPECT_EQ(ReadableLine("'C:\\Painel Aberto' lets Everyone\n"), "'C:\\Painel Aberto' lets Everyone\\n");
  // The backslash before the line end stays single, so the result holds two backslashes and an n;
  // unlike OneLine's output, it cannot be turned back with certainty.
  EXPECT_EQ(ReadableLine("C:\\a\\\nb\r\\"), "C:\\a\\\\nb\\r\\");
  EXPECT_EQ(ReadableLine(""), "");
}

class JsonStringTest : public ::testing::TestWithParam<Escape> {};

TEST_P(JsonStringTest, IsAlwaysAValidJsonString) {
  std::string json = "x";  // appended to what is there
  AppendJsonString(json, GetParam().raw);
  EXPECT_EQ(json, "x\"" + GetParam().logged + "\"");
}

// 0x7F stays raw here, since JSON demands escapes only below 0x20 and for the quote and backslash.
// Each invalid byte becomes a U+FFFD of its own, so \xFF, \xC3 and the three surrogate bytes give
// five.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonStringTest,
    ::testing::Values(
        Escape{"PlainCallUnchangedButItsQuotes", R"(>10.0.0.7:{"senha":"A012","guichê":"3"})",
               R"(>10.0.0.7:{\"senha\":\"A012\",\"guichê\":\"3\"})"},
        Escape{"BackslashAndLineEnds", "C:\\n\r\n\t", R"(C:\\n\r\n\t)"},
        Escape{"OtherControlsAsUnicodeEscapes", std::string("\x00\x1b[\x1f\x7f", 5), R"(\u0000\u001b[\u001f)" "\x7f"},
        Escape{"Utf8KeptWhole", "\xC3\xA7\xE2\x80\xA8\xF0\x9F\x94\x94", "\xC3\xA7\xE2\x80\xA8\xF0\x9F\x94\x94"},
        Escape{"InvalidBytesBecomeReplacementCharacters", "a\xFF\xC3(\xED\xA0\x80",
               "a\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        Escape{"Empty", "", ""}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace painel
