#pragma once
// Who may call, and where: the station keys ("Chaves") and the rooms ("Salas", "MaxSalas") of a
// server, with the log lines an operator reads about them. It admits every upgrade of the server.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/config.h"
#include "core/server_log.h"
#include "core/station_keys.h"
#include "websocket/server.h"

namespace painel {

/// The room an upgrade's target names: its decoded path without the leading "/"; "" for "/" and an
/// empty path (the room without a name); nullopt when the path is no room name.
std::optional<std::string> RoomOf(std::string_view target);

class CallAccess final : public UpgradeAdmission {
 public:
  /// Sets `server` up for the settings (before its activation); `server` and `log` outlive this.
  /// Reads no file yet (Load does). The server's upgrades are its own to admit once given to
  /// WebSocketServer::SetAdmission, where Judges().
  CallAccess(WebSocketServer& server, ServerLog& log, const Config& config, const std::filesystem::path& config_path);

  /// At each activation: reads the key file (systemd's copy when it handed one over). Throws
  /// ConfigError naming "Chaves", the file and the line; the keys in use stay. Keys off: nothing.
  void Load();
  /// On SIGHUP: reads the key file again at its own path for the upgrades from now on; a station
  /// whose key has gone may send no more. Throws like Load, saying that the keys in use are kept.
  void Reload();
  /// True with rooms or keys on; otherwise every upgrade is admitted as the server does itself.
  bool Judges() const { return rooms_ || keyring_; }

  /// The keys in use, for the operator's view; null with keys off.
  std::shared_ptr<const StationKeyring> Keyring() const { return keyring_; }

  /// Upgrades refused so far, each reason (as /metrics names it) with its count; none left out
  /// but those never met.
  std::vector<std::pair<const char*, std::uint64_t>> Refusals() const;

  std::variant<Admitted, Refused> Admit(const UpgradeRequest& request) override;
  Refused NotEntered(const UpgradeRequest& request, const Admitted& admitted, GroupEntry why) override;
  bool MaySend(AdmissionToken& token, std::string_view room) override;
  bool StillAdmitted(const AdmissionToken* token, std::string_view room) override;

 private:
  enum Reason : std::uint8_t { kKey, kNoKey, kRoomName, kNoRoom, kRoomsFull, kReasonCount };
  void Count(Reason why) { refused_[why].fetch_add(1, std::memory_order_relaxed); }

  ServerLog& log_;
  const bool rooms_;                          // "Salas": the path names the room
  std::filesystem::path source_;              // the file "Chaves" names; empty: keys off
  std::shared_ptr<StationKeyring> keyring_;   // keys on only
  std::array<std::atomic<std::uint64_t>, kReasonCount> refused_{};
  std::atomic<std::chrono::steady_clock::rep> rooms_full_reported_{0};  // when the last line said so
};

}  // namespace painel
