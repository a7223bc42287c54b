#include "core/server_controller.h"

#include "core/built_in_files.h"
#include "core/built_in_pages.h"
#include "core/port.h"
#include "text/text.h"

namespace painel {
namespace {

std::vector<std::string> SplitOrigins(std::string_view list) {
  std::vector<std::string> origins;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = Trim(list.substr(0, comma));
    if (!item.empty()) origins.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return origins;
}

}  // namespace

ServerController::ServerController(std::filesystem::path config_path)
    : config_path_(std::move(config_path)) {}

ServerController::~ServerController() {
  // Every part stops before any is released, since each calls the others while it runs: the
  // backplane first (what it holds on the way still reaches the clients), then the server, whose
  // workers relay through the backplane and log until they are joined. The log outlives both.
  if (backplane_) backplane_->Stop();
  if (ws_server_) ws_server_->SetActive(false);
  backplane_.reset();
  ws_server_.reset();
}

void ServerController::DataModuleCreate() {
  config_ = ReadConfig(config_path_);
  ws_port_ = config_.porta;
  WSServerCreate();
}

void ServerController::WSServerCreate() {
  if (ws_server_) return;
  metrics_clients_ = AllowedNetworks::Parse(config_.metricas);  // a bad list: no server yet
  operator_page_ = std::make_unique<OperatorPage>(AllowedNetworks::Parse(config_.operador, "Operador"),
                                                  [this] { return ReadOperatorView(); });
  serve_pages_ = config_.paginas;
  ws_server_ = std::make_unique<WebSocketServer>();
  ws_server_->OnConnect = [this](WebSocketServer& s, WebSocketConnection& c) { OnConnect(s, c); };
  ws_server_->OnMessageReceived = [this](WebSocketServer& s, WebSocketConnection& c, std::string_view m) {
    OnMessageReceived(s, c, m);
  };
  ws_server_->OnDisconnect = [this](WebSocketServer& s, WebSocketConnection& c) { OnDisconnect(s, c); };
  ws_server_->OnError = [this](WebSocketServer&, std::string_view text) { ReportError(text); };
  ws_server_->OnRateExceeded = [this](WebSocketServer&, WebSocketConnection& c) {
    WSServerLog("#Excesso de mensagens: " + c.PeerIP());
  };
  ServerLimits limits;
  limits.max_message = config_.max_mensagem;
  limits.max_queue = config_.max_fila;
  limits.ping_interval = std::chrono::seconds(config_.ping);
  limits.max_messages_per_second = config_.mensagens_por_segundo;
  ws_server_->SetLimits(limits);
  // Half the queue limit, in what the queue counts: a joining panel's replay never costs it its place.
  ws_server_->SetHistory(config_.historico, config_.max_fila / 2);
  if (!metrics_clients_.Empty() || serve_pages_ || operator_page_->Enabled()) {
    ws_server_->OnPlainGet = [this](WebSocketServer&, WebSocketConnection& c, const PlainRequest& request) {
      return PlainGet(c, request);
    };
  }
  ws_server_->SetAllowedOrigins(SplitOrigins(config_.origens));
  if (const auto source = CertificateSource(config_, config_path_); !source.empty()) {
    ws_server_->SetUseSSL(true);
    const auto copy = HandedOverCopy(source);
    ws_server_->SetCertificatePath((copy.empty() ? source : copy).string());
  }
  if (!config_.redis.empty()) {
    BackplaneLimits backplane_limits;
    backplane_limits.max_message = config_.max_mensagem;  // what comes from the channel too
    backplane_ = std::make_unique<RedisBackplane>(
        ParseRedisAddress(config_.redis), config_.redis_canal,
        [this](std::span<const Delivery> messages) { Relay(messages); },
        [this](std::string line) { WSServerLog(std::move(line)); }, BackplaneTiming{}, backplane_limits);
  }
  Activate();
}

void ServerController::WSServerStart(std::string port) {
  if (ws_server_ && ws_server_->Active()) return;
  ws_port_ = std::move(port);
  if (!ws_server_) {
    config_ = ReadConfig(config_path_);  // no server yet, so no connection reads it meanwhile
    return WSServerCreate();
  }
  Activate();
}

void ServerController::Activate() {
  ws_server_->SetPort(StrToPort(ws_port_));
  // Held from before the first accept: a panel that reconnects at once logs its line after the
  // start line, never before it.
  {
    std::lock_guard lock(log_mutex_);
    ws_server_->SetActive(true);
    bound_port_ = ws_server_->Port();
    AppendLocked("#Servidor iniciado na porta: " + std::to_string(bound_port_));
  }
  if (backplane_) backplane_->Start();  // connects in the background: Redis down never stops a start
}

void ServerController::WSServerStop() {
  stopping_ = true;
  // The backplane first: what it holds on the way is relayed to the clients before they close.
  if (backplane_) backplane_->Stop();
  if (ws_server_) ws_server_->SetActive(false);
  stopping_ = false;
  WSServerLog("#Servidor parado");
}

void ServerController::ReloadCertificate() {
  if (!ws_server_) return;
  const std::string in_use = ws_server_->CertificatePath();
  const std::string source = CertificateSource(config_, config_path_).string();
  // systemd's copy is the file as it was at the start: a renewed file is only at its own path.
  if (!source.empty()) ws_server_->SetCertificatePath(source);
  try {
    ws_server_->ReloadCertificate();
  } catch (const WebSocketException& e) {
    ws_server_->SetCertificatePath(in_use);
    const std::string& path = source.empty() ? in_use : source;
    throw WebSocketException(path + ": " + e.what() + " The certificate in use is kept" +
                             (in_use == path ? "." : "; systemd hands the renewed file over when the service restarts."));
  }
}

void ServerController::WSServerLog(std::string line) {
  std::lock_guard lock(log_mutex_);
  AppendLocked(std::move(line));
}

void ServerController::AppendLocked(std::string line) {
  if (sink_) sink_(line);
  log_bytes_ += line.size();
  ws_log_.PushBack(line);
  // The newest line stays even when it alone is over the budget: the operator sees the latest.
  while (ws_log_.Size() > 1 && (ws_log_.Size() > config_.max_log || log_bytes_ > config_.max_log_bytes)) {
    log_bytes_ -= ws_log_.FrontSize();
    ws_log_.PopFront();
    ++log_dropped_;
  }
}

void ServerController::OnConnect(WebSocketServer&, WebSocketConnection& connection) {
  WSServerLog("#Conectado: " + connection.PeerIP());
}

void ServerController::OnDisconnect(WebSocketServer&, WebSocketConnection& connection) {
  WSServerLog("#Desconectado: " + connection.PeerIP());
}

void ServerController::OnMessageReceived(WebSocketServer&, WebSocketConnection& connection,
                                         std::string_view message) {
  // Through the backplane, a message comes back to Relay in the order every server sees.
  if (backplane_) return backplane_->Publish(connection.PeerIP(), std::string(message));
  const Delivery delivery{connection.PeerIP(), message};
  Relay({&delivery, 1});
}

void ServerController::Relay(std::span<const Delivery> messages) {
  {
    // A burst's lines under one lock: they stay together, in the order the clients get them.
    std::lock_guard lock(log_mutex_);
    for (const auto& [sender, text] : messages) {
      std::string line;
      line.reserve(sender.size() + text.size() + 2);
      line.append(">").append(sender).append(":").append(text);
      AppendLocked(std::move(line));
    }
  }
  // After the log lock is released; one call after another, so the fan-out takes them as a burst.
  for (const auto& message : messages) ws_server_->BroadcastMessage(message.text);
}

std::size_t ServerController::PanelCount() const {
  return ws_server_ ? ws_server_->UpgradedCount() : 0;
}

std::uint64_t ServerController::MessagesRelayed() const {
  return ws_server_ ? ws_server_->Counters().RelayedCount() : 0;
}

MetricsSample ServerController::Sample() const {
  MetricsSample sample;
  if (ws_server_) {
    const ServerCounters& counters = ws_server_->Counters();
    sample.upgraded = ws_server_->UpgradedCount();
    const std::uint64_t open = ws_server_->ConnectionCount();
    sample.plain = open > sample.upgraded ? open - sample.upgraded : 0;
    sample.accepted = counters.AcceptedCount();
    sample.relayed = counters.RelayedCount();
    sample.deliveries = counters.DeliveryCount();
    sample.received_bytes = counters.ReceivedBytes();
    sample.sent_bytes = counters.SentBytes();
    sample.dropped = counters.DroppedCount();
    sample.closes = counters.Closes();
  }
  {
    std::lock_guard lock(log_mutex_);
    sample.log_lines_dropped = log_dropped_;
  }
  if (backplane_) {
    sample.backplane_up = backplane_->Connected();
    sample.backplane_reconnects = backplane_->Reconnects();
    sample.backplane_refused = backplane_->Refused();
    sample.backplane_overflows = backplane_->Overflows();
  }
  sample.start_time_seconds =
      std::chrono::duration<double>(started_.time_since_epoch()).count();
  sample.version = PAINEL_VERSION;
  return sample;
}

std::optional<PlainReply> ServerController::PlainGet(WebSocketConnection& connection, const PlainRequest& request) {
  if (serve_pages_)
    if (auto page = BuiltInAnswer(PageFiles(), request)) return page;
  if (auto page = operator_page_->Answer(connection.PeerIP(), request)) return page;
  const std::string_view path = request.path;
  // HEAD /health and /metrics stay a 404, as they always were.
  if (request.head || (path != "/health" && path != "/metrics")) return std::nullopt;
  if (!metrics_clients_.Allows(connection.PeerIP())) return std::nullopt;
  if (path == "/health") {
    // Not Active(): its lock is held by a stop that waits for this very worker.
    if (stopping_)
      return PlainReply{503, "text/plain; charset=utf-8", "stopping\n", {}};
    std::string text = "serving\n";
    if (backplane_) text += backplane_->Connected() ? "backplane connected\n" : "backplane disconnected\n";
    return PlainReply{200, "text/plain; charset=utf-8", std::move(text), {}};
  }
  return PlainReply{200, "text/plain; version=0.0.4; charset=utf-8", FormatMetrics(Sample()), {}};
}

OperatorView ServerController::ReadOperatorView() const {
  OperatorView view;
  // Never Active() or Port() here: their lock is held by a stop that waits for this very worker.
  view.stopping = stopping_;
  view.port = bound_port_;
  view.tls = ws_server_->UseSSL();
  view.version = PAINEL_VERSION;
  view.now = std::chrono::system_clock::now();
  view.connections = ws_server_->ConnectionCount();
  view.clients = ws_server_->ConnectionSnapshot(OperatorPage::kClientRows);
  {
    std::lock_guard lock(log_mutex_);
    view.log = ws_log_.Last(OperatorPage::kLogLines);
  }
  if (backplane_) {
    view.backplane = true;
    view.backplane_up = backplane_->Connected();
    view.backplane_channel = config_.redis_canal;
  }
  return view;
}

std::string ServerController::LogText() const {
  std::lock_guard lock(log_mutex_);
  return ws_log_.Joined("\r\n");
}

std::vector<std::string> ServerController::LogLines() const {
  std::lock_guard lock(log_mutex_);
  return ws_log_.Lines();
}

void ServerController::SetErrorSink(ErrorSink sink) {
  std::lock_guard lock(error_mutex_);
  error_sink_ = std::move(sink);
}

void ServerController::ReportError(std::string_view line) {
  std::lock_guard lock(error_mutex_);
  if (error_sink_) error_sink_(std::string(line));
}

void ServerController::SetLogSink(LogSink sink) {
  std::lock_guard lock(log_mutex_);
  sink_ = std::move(sink);
}

}  // namespace painel
