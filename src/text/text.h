#pragma once
// Small text helpers shared by every folder: one home each, so that a trim or a comparison never
// behaves one way in the handshake and another in the settings.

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
