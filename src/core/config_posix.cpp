// The reader of this platform: the same rules written out, since Linux has no profile functions.
#include "core/config.h"

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "text/text.h"

namespace painel {
namespace {

/// What the profile rules trim; other control characters are part of a name or value.
constexpr std::string_view kBlanks = " \t\r";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::size_t kMaxValueChars = 2047;

/// The name of a section header line ("[name]"), or nullopt when `line` is not one.
std::optional<std::string_view> SectionName(std::string_view line) {
  if (!line.starts_with('[')) return std::nullopt;
  const auto close = line.rfind(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(1, close - 1), kBlanks);
}

/// `value` without one pair of matching quotes around it: operators quote paths with blanks.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

/// At most `max_chars` characters of `value`, counted as UTF-8 code points so that a cut never
/// splits one and leaves a broken path or origin behind.
std::string_view CutToChars(std::string_view value, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(value[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == max_chars) return value.substr(0, i);
  }
  return value;
}

/// The value a key line gives, as the profile functions return it.
std::string CleanValue(std::string_view raw) {
  return std::string(CutToChars(Unquote(Trim(raw, kBlanks)), kMaxValueChars));
}

}  // namespace

ProfileSection::ProfileSection(std::filesystem::path file, std::string_view section)
    : file_(std::move(file)), section_(section) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  bool in_section = false;
  bool first_line = true;
  for (std::string buffer; std::getline(in, buffer); first_line = false) {
    std::string_view line = buffer;
    if (first_line && line.starts_with(kUtf8Bom)) line.remove_prefix(kUtf8Bom.size());
    line = Trim(line, kBlanks);
    if (line.starts_with(';')) continue;
    if (const auto name = SectionName(line)) {
      // A later section of the same name is read as well: the first key in file order wins.
      in_section = EqualsIgnoringCase(*name, section_);
      continue;
    }
    const auto equals = line.find('=');
    if (!in_section || equals == std::string_view::npos) continue;
    keys_.emplace_back(Trim(line.substr(0, equals), kBlanks), CleanValue(line.substr(equals + 1)));
  }
}

std::optional<std::string> ProfileSection::Get(std::string_view key) const {
  for (const auto& [name, value] : keys_)
    if (EqualsIgnoringCase(name, key)) return value;
  return std::nullopt;
}

std::optional<std::string> ReadProfileString(const std::filesystem::path& file,
                                             std::string_view section, std::string_view key) {
  return ProfileSection(file, section).Get(key);
}

std::filesystem::path ConfigPath() {
  // /proc/self/exe, not argv[0]: the server is started from anywhere, systemd included.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "PAINEL.INI";
}

}  // namespace painel
