#pragma once
// A self-signed certificate for localhost with its key, as one PEM file, made by the openssl
// command (Linux only).

#include <cstdlib>
#include <filesystem>
#include <string>

namespace painel::testing {

/// Makes `folder` and in it cert.pem, key.pem and painel.pem (both in one file); false when the
/// openssl command failed.
inline bool MakeSelfSignedPem(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::string command =
      "cd '" + folder.string() +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
      " -keyout key.pem -out cert.pem >/dev/null 2>&1 && cat cert.pem key.pem > painel.pem";
  return std::system(command.c_str()) == 0;
}

}  // namespace painel::testing
