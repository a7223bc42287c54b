/*
 * Trims and compares text byte by byte, and escapes it to fit on one line or in a JSON string.
 * Both escapers append to the caller's string and let Utf8CharacterLength tell valid multi-byte
 * characters from stray bytes. They part on a stray byte: the one-line form shows it as \xNN, the
 * JSON form puts U+FFFD in its place. OneLine and ReadableLine both build on AppendOneLine and
 * differ in whether a backslash is doubled.
 */
#include "text/text.h"

#include <cstdint>

#include "text/utf8.h"

namespace painel {
namespace {

// Without the cast, bytes from 0x80 up would be negative where char is signed, and Trim would eat
// UTF-8 text as blanks.
constexpr bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void AppendHexByte(std::string& out, char c) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(c);
  out += "\\x";
  out += kDigits[b >> 4];
  out += kDigits[b & 0x0F];
}

}  // namespace

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view Trim(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// `line` must not view `out` itself: the reserve may move that buffer.
void AppendOneLine(std::string& out, std::string_view line) {
  out.reserve(out.size() + line.size());
  for (std::size_t i = 0; i < line.size();) {
    // A run of printable ASCII but the backslash goes in whole: most lines are nothing else.
    std::size_t plain = i;
    while (plain < line.size()) {
      const auto p = static_cast<unsigned char>(line[plain]);
      if (p < 0x20 || p >= 0x7F || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(line.substr(i, plain - i));
      i = plain;
      // The run may have reached the end, where line[i] below would read past the view.
      if (i == line.size()) break;
    }
    const char c = line[i];
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    std::uint32_t code_point = 0;
    const std::size_t length = b >= 0x80 ? Utf8CharacterLength(line.substr(i), code_point) : 0;
    // Beyond ASCII, the controls U+0080 to U+009F and the line and paragraph separators are
    // escaped too: U+0085 comes out as \xC2\x85.
    const bool is_text = length != 0 && code_point > 0x9F && code_point != 0x2028 && code_point != 0x2029;
    if (is_text) {
      out.append(line.substr(i, length));
      i += length;
    } else {
      // A control character is escaped whole; a byte that starts no valid sequence alone.
      const std::size_t bytes = length != 0 ? length : 1;
      for (std::size_t k = 0; k < bytes; ++k) AppendHexByte(out, line[i + k]);
      i += bytes;
    }
  }
}

void AppendJsonString(std::string& out, std::string_view text) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      std::uint32_t code_point = 0;
      const std::size_t length = Utf8CharacterLength(text.substr(i), code_point);
      if (length != 0) {
        out.append(text.substr(i, length));
        i += length;
      } else {
        out += "\xEF\xBF\xBD";  // U+FFFD
        ++i;
      }
      continue;
    }
    // Stepping on before the switch lets each case simply continue.
    ++i;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (b < 0x20) {
      out += "\\u00";
      out += kDigits[b >> 4];
      out += kDigits[b & 0x0F];
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string OneLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  AppendOneLine(out, line);
  return out;
}

// Escapes the pieces between backslashes and puts each backslash back single, so a typed \n and a
// real line feed look alike in the result.
std::string ReadableLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  for (std::size_t start = 0;;) {
    const std::size_t backslash = text.find('\\', start);
    // With no backslash left the count is huge, and substr cuts it to the rest of the text.
    AppendOneLine(line, text.substr(start, backslash - start));
    if (backslash == std::string_view::npos) break;
    line += '\\';
    start = backslash + 1;
  }
  return line;
}

// Returns -1 for a character that is no hex digit, so check before shifting or adding.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace painel
