#pragma once
// The server controller: reads the settings and wires the parts together (the WebSocket server,
// the log, the relay of calls with its broker, the monitoring endpoints). The front ends only
// call it and read its log.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/call_access.h"
#include "core/call_relay.h"
#include "core/config.h"
#include "core/host_names.h"
#include "core/metrics.h"
#include "core/operations.h"
#include "core/operator_page.h"
#include "core/server_log.h"
#include "websocket/server.h"

namespace painel {

class ServerController {
 public:
  using LogSink = ServerLog::Sink;
  /// Receives each error the server meets while it serves and goes on with, one line each. It runs
  /// on the I/O threads, several at once: it must never wait (hand the line to a LogWriter).
  using ErrorSink = std::function<void(const std::string& line)>;

  /// `config_path`: the PAINEL.INI to read; the one beside the executable by default.
  explicit ServerController(std::filesystem::path config_path = ConfigPath());
  /// Destroys the server, which closes every connection and logs each disconnection.
  ~ServerController();
  ServerController(const ServerController&) = delete;
  ServerController& operator=(const ServerController&) = delete;

  /// Start of the controller's life: reads the settings and the port, then WSServerCreate. Throws
  /// what it met (a bad setting, a bad port, a port in use); the server then stays inactive.
  void DataModuleCreate();
  /// The server's first start: builds it (CreateServer), then activates it; does nothing when it
  /// already exists, or when the settings could not be read (that error was DataModuleCreate's to
  /// tell). Throws the port conversion or activation error; the server object is kept, inactive.
  void WSServerCreate();
  /// The operator's start: does nothing while the server is active. Otherwise takes `port` as
  /// WSPort and activates the server kept after a stop or a failed start; when there is none yet
  /// (the settings could not be read), reads the settings again and creates it, so a bad setting
  /// keeps failing until it is mended. Throws like WSServerCreate; the server stays inactive.
  void WSServerStart(std::string port);
  /// Deactivates the server (every client closed and logged first) and logs "#Servidor parado".
  void WSServerStop();
  /// Reads the "Certificado" file again for the clients that connect from now on (a renewed
  /// certificate); clients already connected keep theirs. A file that cannot be used throws an
  /// error naming the file and the problem, and the certificate in use stays. Without a
  /// certificate nothing happens.
  void ReloadCertificate();
  /// Reads the "Chaves" file again for the upgrades from now on; a station whose key has gone may
  /// send no more. A file that cannot be used throws ConfigError naming the file and the line, and
  /// the keys in use stay. Without keys nothing happens.
  void ReloadKeys();
  /// Appends one line to the log.
  void WSServerLog(std::string line) { log_.Append(std::move(line)); }

  void OnConnect(WebSocketServer& sender, WebSocketConnection& connection);
  void OnDisconnect(WebSocketServer& sender, WebSocketConnection& connection);

  /// The server; null until WSServerCreate has run.
  WebSocketServer* WSServer() { return ws_server_.get(); }
  /// The port as text, as configured or typed by the operator.
  const std::string& WSPort() const { return ws_port_; }
  void SetWSPort(std::string port) { ws_port_ = std::move(port); }
  /// The settings read by DataModuleCreate.
  const Config& Settings() const { return config_; }
  /// The file "Certificado" names, beside PAINEL.INI when relative; empty without TLS.
  std::filesystem::path CertificateFile() const { return CertificateSource(config_, config_path_); }

  /// Panels connected now: upgraded clients that relayed messages reach.
  std::size_t PanelCount() const;
  /// Messages relayed since the program started.
  std::uint64_t MessagesRelayed() const;
  /// Everything /metrics shows, read now.
  MetricsSample Sample() const;
  /// The answers to /health and /metrics for clients the "Metricas" setting allows, to the pages
  /// with "Paginas", and to the operator's page for clients "Operador" allows; nullopt for any other
  /// path or client (the usual answers follow).
  std::optional<PlainReply> PlainGet(WebSocketConnection& connection, const PlainRequest& request);
  /// What the operator's page shows, read now: of the rooms of an operator's `key`, or of the whole
  /// server when null.
  OperatorView ReadOperatorView(const StationKey* key) const;

  /// The whole log: every line followed by CR LF; "" for an empty log.
  std::string LogText() const { return log_.Text(); }
  /// The log as the operator's window shows it: one line each, control characters escaped.
  std::string ShownLogText() const { return log_.ShownText(); }
  /// The log lines, oldest first.
  std::vector<std::string> LogLines() const { return log_.Lines(); }
  void SetLogSink(LogSink sink) { log_.SetSink(std::move(sink)); }
  /// Set before the server is created (DataModuleCreate).
  void SetErrorSink(ErrorSink sink);
  /// Hands `line` to the error sink.
  void ReportError(std::string_view line);

 private:
  /// Creates the server and the parts around it, configured from the settings, not listening yet.
  void CreateServer();
  /// Listens on WSPort and logs the start line with the port actually bound.
  void Activate();

  const std::filesystem::path config_path_;
  Config config_;
  bool settings_read_ = false;               // config_ is PAINEL.INI's, not the defaults
  ServerLog log_;                            // outlives every part that logs
  std::unique_ptr<WebSocketServer> ws_server_;
  std::unique_ptr<CallRelay> relay_;         // with the server; its backplane runs while it is active
  std::unique_ptr<OperationsEndpoints> operations_;  // with the server
  std::unique_ptr<OperatorPage> operator_page_;      // with the server; off without "Operador"
  std::unique_ptr<HostNames> host_names_;            // with the server: the names of "Nomes" and its own
  bool serve_pages_ = false;                         // "Paginas": /painel and /estacao
  std::shared_ptr<CallAccess> access_;       // with the server: its keys and rooms
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::string ws_port_;

  std::mutex error_mutex_;
  std::shared_ptr<const ErrorSink> error_sink_;  // guarded by error_mutex_; called outside it
};

}  // namespace painel
