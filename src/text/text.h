#pragma once
// Small text helpers shared by every folder: one home each, so that a trim or a comparison never
// behaves one way in the handshake and another in the settings.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace painel {

/// `text` without the bytes up to code 32 (blanks, line ends, control characters) at either end.
/// Bytes above 127 are text: a trim never cuts into a UTF-8 character.
std::string_view Trim(std::string_view text);
/// `text` without any of the bytes in `blanks` at either end.
std::string_view Trim(std::string_view text, std::string_view blanks);

/// True when `a` and `b` differ at most in the case of ASCII letters. For names that are ASCII by
/// definition (INI keys, switches, web origins): no locale ever changes which one is found.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

/// The items of a comma-separated list, in order, as they stand between the commas: untrimmed,
/// and empty ones kept ("a,,b" has three items, "a," two, "" one). Each caller says at the loop
/// whether it trims an item and whether an empty one counts. Read in place, without copying:
///   for (std::string_view item : CommaItems(list)) ...
class CommaItems {
 public:
  class Iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(std::string_view rest) : rest_(rest) {}
    std::string_view operator*() const { return rest_.substr(0, rest_.find(',')); }
    Iterator& operator++() {
      const auto comma = rest_.find(',');
      if (comma == std::string_view::npos) done_ = true;
      else rest_.remove_prefix(comma + 1);
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    std::string_view rest_;  // the current item and all after it
    bool done_ = false;      // past the last item
  };

  explicit CommaItems(std::string_view list) : list_(list) {}
  Iterator begin() const { return Iterator(list_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view list_;
};

/// The value of one hexadecimal digit, either case; -1 for any other byte.
int HexDigitValue(char c);

/// `line` as one line of text for a log that ends entries at line ends (standard output, the
/// journal, standard error, the Windows event log), so that no client text can start an entry of
/// its own. Escaped visibly: "\n", "\r", "\t", every other control character (C0, DEL, C1) and
/// every byte that is not part of valid UTF-8 as "\xNN" per byte, U+2028 and U+2029 (line breaks
/// to some readers) as their UTF-8 bytes, and the backslash itself as "\\", so that every
/// backslash in the result starts an escape and the original can always be told back.
std::string OneLine(std::string_view line);
/// The same, appended to `out`: no allocation per line when many are written together.
void AppendOneLine(std::string& out, std::string_view line);
/// `text` as one line for a person to read, as OneLine makes it except that a backslash stays a
/// single backslash: errors name Windows paths ("C:\Painel"), which must
/// read as Windows writes them. Line ends and control characters are still escaped, so that one
/// error stays one line.
std::string ReadableLine(std::string_view text);

/// `text` as a JSON string, quotes included, appended to `out`: the quote, the backslash and every
/// control character below 32 escaped (as \n, \r, \t or \u00XX); valid UTF-8 kept as it is; a byte
/// that is not part of valid UTF-8 becomes U+FFFD, so that the result is always valid JSON.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace painel
