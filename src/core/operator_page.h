#pragma once
// The operator's view in a browser: /operador (a read-only page) and /operador/estado (what it
// shows, as JSON), for the addresses "Operador" allows. No I/O: the owner reads the server's
// state when asked (a callback) and hands the reply to the connection.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/metrics.h"
#include "core/server_log.h"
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
};

/// The JSON /operador/estado answers: every text escaped, times in milliseconds since 1970; each
/// log line as {"hora": when the server added it, "linha": the line as standard output writes it,
/// control characters escaped, so that one line of the log is one line on the page}.
/// A client is "estacao" once it has sent a message, "painel" while upgraded and silent, "http"
/// before any upgrade (a page or a request being answered).
std::string OperatorStateJson(const OperatorView& view);

class OperatorPage {
 public:
  /// The newest log lines the page shows, and the connections it lists at most (a browser table
  /// of thousands helps nobody; the total is always shown).
  static constexpr std::size_t kLogLines = 200;
  static constexpr std::size_t kClientRows = 1000;

  /// `allowed`: the "Operador" list (empty: the page is off); `read` gathers the view when asked.
  OperatorPage(AllowedNetworks allowed, std::function<OperatorView()> read)
      : allowed_(std::move(allowed)), read_(std::move(read)) {}

  bool Enabled() const { return !allowed_.Empty(); }
  /// True when a client at `peer_ip` may see the page.
  bool Allows(std::string_view peer_ip) const { return Enabled() && allowed_.Allows(peer_ip); }
  /// The answer for a client at `peer_ip`: the page, its script and style, or the state; nullopt
  /// for any other path and for an address not on the list (the usual 404 follows).
  std::optional<PlainReply> Answer(std::string_view peer_ip, const PlainRequest& request) const;
  /// True when `path` is the page's, its state's or one of its files', and `peer_ip` may read it.
  bool Serves(std::string_view peer_ip, std::string_view path) const;

 private:
  AllowedNetworks allowed_;
  std::function<OperatorView()> read_;
};

}  // namespace painel
