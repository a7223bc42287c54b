// The key file on this platform: Windows has no mode bits to check (its folder's access list
// protects it).
#include "core/station_keys.h"

namespace painel {

std::string ReadKeyFile(const std::filesystem::path& file, const std::filesystem::path&) {
  return ReadWholeKeyFile(file);
}

}  // namespace painel
