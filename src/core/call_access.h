#pragma once
// Who may call, and where: the station keys ("Chaves") and the rooms ("Salas", "MaxSalas") of a
// server, with the log lines an operator reads about them.

#include <filesystem>
#include <memory>

#include "core/config.h"
#include "core/server_log.h"
#include "core/station_keys.h"
#include "websocket/server.h"

namespace painel {

class CallAccess {
 public:
  /// Sets `server` up for the settings (before its activation); `server` and `log` outlive this.
  /// Reads no file yet (Load does).
  CallAccess(WebSocketServer& server, ServerLog& log, const Config& config, const std::filesystem::path& config_path);

  /// At each activation: reads the key file (systemd's copy when it handed one over). Throws
  /// ConfigError naming "Chaves", the file and the line; the keys in use stay. Keys off: nothing.
  void Load();
  /// On SIGHUP: reads the key file again at its own path for the upgrades from now on; a station
  /// whose key has gone may send no more. Throws like Load, saying that the keys in use are kept.
  void Reload();

 private:
  std::filesystem::path source_;              // the file "Chaves" names; empty: keys off
  std::shared_ptr<StationKeyring> keyring_;   // keys on only
};

}  // namespace painel
