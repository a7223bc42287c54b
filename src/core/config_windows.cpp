// The reader of this platform: Windows' own private-profile functions, whose rules PAINEL.INI was
// written for.
#include "core/config.h"

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/windows_text.h"

namespace painel {
namespace {

/// What GetPrivateProfileStringW returns for a key that is not there: no real value holds a
/// character from a private-use area.
constexpr wchar_t kAbsent[] = L"\uE000";
/// The value's buffer: 2047 characters and the terminating zero.
constexpr DWORD kBufferChars = 2048;

}  // namespace

std::optional<std::string> ReadProfileString(const std::filesystem::path& file,
                                             std::string_view section, std::string_view key) {
  // The profile functions look for a bare file name in the Windows folder: always a full path.
  const std::wstring path = std::filesystem::absolute(file).wstring();
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  std::wstring value(kBufferChars, L'\0');
  const DWORD length = GetPrivateProfileStringW(Widen(section).c_str(), Widen(key).c_str(), kAbsent,
                                                value.data(), kBufferChars, path.c_str());
  value.resize(length);
  if (value == kAbsent) return std::nullopt;
  return Narrow(value);
}

ProfileSection::ProfileSection(std::filesystem::path file, std::string_view section)
    : file_(std::move(file)), section_(section) {}

std::optional<std::string> ProfileSection::Get(std::string_view key) const {
  return ReadProfileString(file_, section_, key);
}

std::filesystem::path ConfigPath() {
  // The executable's own path, not the current directory: the service manager starts it in the
  // system folder.
  return std::filesystem::path(ExecutablePath()).parent_path() / "PAINEL.INI";
}

}  // namespace painel
