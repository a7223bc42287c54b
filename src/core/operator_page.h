#pragma once
// The operator's view in a browser: /operador (a read-only page) and /operador/estado (what it
// shows, as JSON): the whole server for the addresses "Operador" allows, and the view of some
// rooms for an operator's key of the key file ("operador norte = <key> rooms"), from any address.
// No I/O: the owner reads the server's state when asked (a callback) and hands the reply to the
// connection.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/metrics.h"
#include "core/server_log.h"
#include "core/station_keys.h"
#include "websocket/http_types.h"

namespace painel {

/// What the operator's page shows, read at one moment.
struct OperatorView {
  bool stopping = false;
  int port = 0;
  bool tls = false;
  std::string version;
  std::chrono::system_clock::time_point now;
  std::size_t connections = 0;           // every connection open now, listed or not
  std::vector<ConnectionInfo> clients;   // the first of them, in accept order
  std::vector<ShownLine> log;            // the newest lines shown, oldest first
  bool backplane = false;                // "Redis" is set
  bool backplane_up = false;
  std::string backplane_channel;
  /// The rooms of an operator's key the view is limited to: only their clients and the lines that
  /// belong to them, no backplane; nullopt: the whole server.
  std::optional<std::vector<std::string>> rooms;
};

/// The JSON /operador/estado answers: every text escaped, times in milliseconds since 1970; each
/// log line as {"hora": when the server added it, "linha": the line as standard output writes it,
/// control characters escaped, so that one line of the log is one line on the page}.
/// A client is "estacao" once it has sent a message, "painel" while upgraded and silent, "http"
/// before any upgrade (a page or a request being answered). "salas": the rooms of a limited view
/// ("" the room without a name), null for the whole server.
std::string OperatorStateJson(const OperatorView& view);

/// The key an "Authorization: Bearer <key>" header presents; nullopt for none or another scheme
/// (a proxy's own credentials pass through untouched).
std::optional<std::string_view> BearerKey(std::string_view authorization);

class OperatorPage {
 public:
  /// The newest log lines the page shows, and the connections it lists at most (a browser table
  /// of thousands helps nobody; the total is always shown).
  static constexpr std::size_t kLogLines = 200;
  static constexpr std::size_t kClientRows = 1000;

  /// Reads the view: of the rooms of `key`, or of the whole server when null.
  using Reader = std::function<OperatorView(const StationKey* key)>;

  /// `allowed`: the "Operador" list; `keys`: the keys in use (null with keys off), whose
  /// operators' keys open a view of their rooms; `read` gathers the view when asked.
  OperatorPage(AllowedNetworks allowed, std::shared_ptr<const StationKeyring> keys, Reader read)
      : allowed_(std::move(allowed)), keys_(std::move(keys)), read_(std::move(read)) {}

  /// True when the page may ever answer: "Operador" set, or keys on (a reload may add operators).
  bool Enabled() const { return !allowed_.Empty() || keys_ != nullptr; }
  /// True when a client at `peer_ip` sees the whole server without a key.
  bool Allows(std::string_view peer_ip) const { return !allowed_.Empty() && allowed_.Allows(peer_ip); }
  /// True when the request holds an operator's key of the keys in use. Constant time, as every
  /// key comparison.
  bool HoldsOperatorKey(const PlainRequest& request) const;
  /// The answer for a client at `peer_ip`: the page, its script and style, or the state; nullopt
  /// for any other path, and for everything where neither the address nor an operator's key could
  /// open it (the usual 404 follows). The state: the whole server for an address of "Operador"
  /// without a key; an operator's key (as "Authorization: Bearer", never in the URL) its rooms',
  /// from any address; a key that is not an operator's, or no key from another address, 403.
  std::optional<PlainReply> Answer(std::string_view peer_ip, const PlainRequest& request) const;
  /// True when `path` is the page's, its state's or one of its files', and a client at `peer_ip`
  /// is answered for it (by its address, or since operators' keys are in use).
  bool Serves(std::string_view peer_ip, std::string_view path) const;

 private:
  /// The keys in use when some are operators'; null otherwise.
  std::shared_ptr<const StationKeys> OperatorKeys() const;

  AllowedNetworks allowed_;
  std::shared_ptr<const StationKeyring> keys_;
  Reader read_;
};

}  // namespace painel
