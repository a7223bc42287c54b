#include "core/call_access.h"

namespace painel {

CallAccess::CallAccess(WebSocketServer& server, ServerLog& log, const Config& config,
                       const std::filesystem::path& config_path)
    : source_(KeysSource(config, config_path)) {
  if (config.salas != 0) {
    server.SetRooms(config.max_salas);
    // After the upgrade, on a line of its own: the message lines keep their form.
    server.OnRoomEntered = [&log](WebSocketServer&, WebSocketConnection& c) {
      log.Append("#Sala: " + c.PeerIP() + " /" + std::string(c.RoomName()));
    };
    server.OnRoomsFull = [&log](WebSocketServer&, WebSocketConnection& c) {
      log.Append("#Salas esgotadas: " + c.PeerIP());
    };
  }
  if (source_.empty()) return;
  keyring_ = std::make_shared<StationKeyring>(source_, config_path, config.ouvir_com_chave);
  server.SetSendPolicy(keyring_);
  server.OnKeyRefused = [&log](WebSocketServer&, WebSocketConnection& c) { log.Append("#Chave recusada: " + c.PeerIP()); };
  server.OnNoKey = [&log](WebSocketServer&, WebSocketConnection& c) { log.Append("#Sem chave: " + c.PeerIP()); };
  server.OnKeyNeeded = server.OnNoKey;
}

void CallAccess::Load() {
  if (!keyring_) return;
  const auto copy = HandedOverCopy(source_);
  keyring_->Load(copy.empty() ? source_ : copy);
}

void CallAccess::Reload() {
  if (!keyring_) return;
  try {
    keyring_->Load(source_);
  } catch (const ConfigError& e) {
    const bool handed_over = !HandedOverCopy(source_).empty();
    throw ConfigError(std::string(e.what()) + ". The keys in use are kept" +
                      (handed_over ? "; systemd hands the file over again when the service restarts." : "."));
  }
}

}  // namespace painel
