// The key file on this platform: its mode bits and PAINEL.INI's are checked before it is read.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/config.h"
#include "core/station_keys.h"

namespace painel {

namespace {

/// The mode bits of `file` (followed through links); throws ConfigError when it cannot be examined.
unsigned ModeOf(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0)
    throw ConfigError("Chaves: " + file.string() + " cannot be read: " + std::generic_category().message(errno));
  return static_cast<unsigned>(info.st_mode);
}

}  // namespace

std::string ReadKeyFile(const std::filesystem::path& file, const std::filesystem::path& config_path) {
  // Whoever may change PAINEL.INI may point "Chaves" at a file of their own.
  std::error_code absent;
  if (std::filesystem::exists(config_path, absent))
    if (auto problem = ModeProblem(ModeOf(config_path), config_path, false); !problem.empty())
      throw ConfigError("Chaves: PAINEL.INI " + problem);
  if (auto problem = ModeProblem(ModeOf(file), file, true); !problem.empty()) throw ConfigError("Chaves: " + problem);
  return ReadWholeKeyFile(file);
}

}  // namespace painel
