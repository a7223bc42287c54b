#pragma once
// Text across the Windows API: the program holds UTF-8, Windows' wide functions take UTF-16.

#include <string>
#include <string_view>

namespace painel {

/// UTF-16 of `text`; invalid UTF-8 becomes U+FFFD.
std::wstring Widen(std::string_view text);

/// UTF-8 of `text`; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);

/// The system's own text for a Windows error code (GetLastError()), without its line break.
std::string SystemErrorText(unsigned long code);

/// The full path of the running executable (GetModuleFileNameW), whatever its length.
std::wstring ExecutablePath();

}  // namespace painel
