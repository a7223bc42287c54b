/*
 * Decides which WebSocket upgrades are admitted, by the room their path names and the station key
 * they present, and which admitted clients may go on sending or listening. Admit judges the room
 * first, then the key for that room, and leaves a token with the key and its generation; MaySend
 * and StillAdmitted later judge that token against the keys then loaded. An empty source_ leaves
 * keyring_ null for the object's whole life, which every method takes as keys off. Refusals are
 * tallied in relaxed atomic counters that Refusals reads back.
 */
#include "core/call_access.h"

#include <chrono>

#include "text/room_name.h"
#include "websocket/handshake.h"

namespace painel {
namespace {

/// The key a client was admitted with, and the keys' generation it was last judged under.
struct KeyToken final : AdmissionToken {
  KeyToken(std::string k, std::uint64_t g) : key(std::move(k)), generation(g) {}
  std::string key;
  std::uint64_t generation;
};

// Any other verdict lets the client in; whether it may also send is settled apart, by comparing
// with kStation.
bool Refuses(StationKeyring::Verdict verdict) {
  return verdict == StationKeyring::Verdict::kRefused || verdict == StationKeyring::Verdict::kKeyNeeded;
}

}  // namespace

std::optional<std::string> RoomOf(std::string_view target) {
  std::string path = DocumentOf(target);
  if (path.empty() || path == "/") return std::string();
  // The test above has ruled out an empty path, so front() and substr(1) are valid here.
  if (path.front() != '/' || !IsRoomName(std::string_view(path).substr(1))) return std::nullopt;
  return path.substr(1);
}

CallAccess::CallAccess(WebSocketServer& server, ServerLog& log, const Config& config,
                       const std::filesystem::path& config_path)
    : log_(log), rooms_(config.salas != 0), source_(KeysSource(config, config_path)) {
  if (rooms_) {
    server.SetRooms(config.max_salas);
    // After the upgrade, on a line of its own: the message lines keep their form.
    server.OnRoomEntered = [&log](WebSocketServer&, WebSocketConnection& c) {
      log.AppendInRoom("#Sala: " + c.PeerIP() + " /" + std::string(c.RoomName()), c.RoomName());
    };
  }
  if (!source_.empty()) {
    keyring_ = std::make_shared<StationKeyring>(source_, config_path, config.ouvir_com_chave);
    server.OnSendRefused = [&log](WebSocketServer&, WebSocketConnection& c) { log.Append("#Sem chave: " + c.PeerIP()); };
  }
}

std::variant<Admitted, Refused> CallAccess::Admit(const UpgradeRequest& request) {
  Admitted admitted;
  // With rooms off the path is not looked at: the group stays empty whatever it says.
  if (rooms_) {
    auto named = RoomOf(request.target);
    if (!named) {
      Count(kRoomName);
      return Refused{400, "text/plain; charset=utf-8",
                     "Bad room: the path names a room of 1 to 64 letters, digits, '.', '_' or '-'.\n", {}};
    }
    admitted.group = std::move(*named);
  }
  admitted.protocol = AnsweredProtocol(request.protocols, keyring_ != nullptr);
  if (!keyring_) return admitted;
  const std::optional<std::string> key = PresentedKey(request.target, request.protocols);
  // A view into key, which must outlive its uses below; the token takes a copy of its own.
  const auto presented = key ? std::optional<std::string_view>(*key) : std::nullopt;
  // Read before the key is judged: a change in between is judged again at the first message.
  const std::uint64_t generation = keyring_->Generation();
  const auto verdict = keyring_->Admit(presented, admitted.group);
  if (Refuses(verdict)) {
    const bool refused = verdict == StationKeyring::Verdict::kRefused;
    log_.Append((refused ? "#Chave recusada: " : "#Sem chave: ") + std::string(request.peer_address));
    Count(refused ? kKey : kNoKey);
    return Refused{403, {}, {}, {}};
  }
  admitted.sends = verdict == StationKeyring::Verdict::kStation;
  // If the keys go from generation 4 to 5 during the judging, the token holds 4 and the first
  // MaySend judges again. Stamped with 5, a verdict from the old keys would pass unchecked.
  if (key) admitted.token = std::make_unique<KeyToken>(*key, generation);
  if (rooms_) admitted.opener = keyring_->Opener(presented);
  return admitted;
}

Refused CallAccess::NotEntered(const UpgradeRequest& request, const Admitted& admitted, GroupEntry why) {
  if (why == GroupEntry::kAbsent) {
    Count(kNoRoom);
    return Refused{404, "text/plain; charset=utf-8",
                   "No room /" + admitted.group + " is open: a client with a key opens it.\n", {}};
  }
  Count(kRoomsFull);
  // A flood of invented names must not fill the log: one line a second says it goes on.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto next = rooms_full_reported_.load(std::memory_order_relaxed);
  const auto second = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count();
  // The first refusal is logged and moves the mark a second on; one 0.4 s later is counted but not
  // logged. Of threads that loaded the same mark, only one wins the exchange and writes the line.
  if (now >= next && rooms_full_reported_.compare_exchange_strong(next, now + second, std::memory_order_relaxed))
    log_.Append("#Salas esgotadas: " + std::string(request.peer_address));
  return Refused{503, "text/plain; charset=utf-8", "too many rooms\n", {}};
}

bool CallAccess::MaySend(AdmissionToken& token, std::string_view room) {
  if (!keyring_) return true;
  // The cast holds because Admit makes no other kind of token.
  auto& held = static_cast<KeyToken&>(token);
  const std::uint64_t generation = keyring_->Generation();
  if (generation == held.generation) return true;
  // The keys have changed since it was admitted: its key must still be there, for its room.
  if (keyring_->Admit(held.key, room) != StationKeyring::Verdict::kStation) return false;
  // Reached only on success: after a failure the old generation stays, so a later message is
  // judged afresh and passes if a reload brought the key back.
  held.generation = generation;
  return true;
}

// Judges on every call, without the generation shortcut; a null token stands for a client admitted
// without a key.
bool CallAccess::StillAdmitted(const AdmissionToken* token, std::string_view room) {
  if (!keyring_) return true;
  const auto* held = static_cast<const KeyToken*>(token);
  // Its key has gone (or never was, where listening needs one now): it hears nothing more.
  return !Refuses(keyring_->Admit(held ? std::optional<std::string_view>(held->key) : std::nullopt, room));
}

std::vector<std::pair<const char*, std::uint64_t>> CallAccess::Refusals() const {
  // In the order of the Reason enum, whose values index both arrays: a new reason needs its name
  // at the same place.
  static constexpr const char* kNames[kReasonCount] = {"key", "no_key", "room_name", "no_room", "rooms_full"};
  std::vector<std::pair<const char*, std::uint64_t>> refusals;
  for (std::size_t i = 0; i < kReasonCount; ++i)
    if (const auto n = refused_[i].load(std::memory_order_relaxed)) refusals.emplace_back(kNames[i], n);
  return refusals;
}

void CallAccess::Load() {
  if (!keyring_) return;
  const auto copy = HandedOverCopy(source_);
  keyring_->Load(copy.empty() ? source_ : copy);
}

void CallAccess::Reload() {
  if (!keyring_) return;
  try {
    // Reads source_ itself, not the handed-over copy that Load prefers, so that an edited file is
    // seen.
    keyring_->Load(source_);
  } catch (const ConfigError& e) {
    const bool handed_over = !HandedOverCopy(source_).empty();
    throw ConfigError(std::string(e.what()) + ". The keys in use are kept" +
                      (handed_over ? "; systemd hands the file over again when the service restarts." : "."));
  }
}

}  // namespace painel
