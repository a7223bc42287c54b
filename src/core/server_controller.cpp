#include "core/server_controller.h"

#include "backplane/redis_backplane.h"
#include "core/certificate_reload.h"
#include "core/built_in_files.h"
#include "core/built_in_pages.h"
#include "core/port.h"
#include "text/text.h"

namespace painel {
namespace {

std::vector<std::string> SplitOrigins(std::string_view list) {
  std::vector<std::string> origins;
  for (const std::string_view item : CommaItems(list)) {
    const std::string_view origin = Trim(item);  // blanks around an origin, and empty items, are ignored
    if (!origin.empty()) origins.emplace_back(origin);
  }
  return origins;
}

}  // namespace

ServerController::ServerController(std::filesystem::path config_path)
    : config_path_(std::move(config_path)) {}

ServerController::~ServerController() {
  // Every part stops before any is released, since each calls the others while it runs: the
  // relay's backplane first (what it holds on the way still reaches the clients), then the server,
  // whose workers relay and log until they are joined. The log outlives both.
  if (relay_) relay_->Stop();
  if (ws_server_) ws_server_->SetActive(false);
  relay_.reset();
  ws_server_.reset();
}

void ServerController::DataModuleCreate() {
  config_ = ReadConfig(config_path_);
  settings_read_ = true;
  log_.SetLimits(config_.max_log, config_.max_log_bytes);
  ws_port_ = config_.porta;
  WSServerCreate();
}

void ServerController::WSServerCreate() {
  // Never from the defaults: a service module's retry would only report a port nobody set.
  if (ws_server_ || !settings_read_) return;
  CreateServer();
  Activate();
}

void ServerController::CreateServer() {
  // Every setting that can be refused is read before the server exists: a bad one leaves none.
  auto operations = std::make_unique<OperationsEndpoints>(
      AllowedNetworks::Parse(config_.metricas), [this] { return Sample(); },
      [this]() -> std::optional<bool> {
        if (const RedisBackplane* backplane = relay_->Backplane()) return backplane->Connected();
        return std::nullopt;
      });
  auto operator_list = AllowedNetworks::Parse(config_.operador, "Operador");
  boost::system::error_code no_name;  // a machine without a name: its addresses and Nomes only
  auto host_names = std::make_unique<HostNames>(
      HostNames::Parse(config_.nomes, asio::ip::host_name(no_name), config_.servidor));
  auto server = std::make_unique<WebSocketServer>();
  auto relay = std::make_unique<CallRelay>(*server, log_, config_);
  auto access = std::make_shared<CallAccess>(*server, log_, config_, config_path_);
  auto operator_page = std::make_unique<OperatorPage>(std::move(operator_list), access->Keyring(),
                                                     [this](const StationKey* key) { return ReadOperatorView(key); });
  if (access->Judges()) server->SetAdmission(access);
  ws_server_ = std::move(server);
  access_ = std::move(access);
  relay_ = std::move(relay);
  operations_ = std::move(operations);
  operator_page_ = std::move(operator_page);
  host_names_ = std::move(host_names);
  serve_pages_ = config_.paginas;

  ws_server_->OnConnect = [this](WebSocketServer& s, WebSocketConnection& c) { OnConnect(s, c); };
  ws_server_->OnDisconnect = [this](WebSocketServer& s, WebSocketConnection& c) { OnDisconnect(s, c); };
  ws_server_->OnError = [this](WebSocketServer&, std::string_view text) { ReportError(text); };
  ws_server_->OnRateExceeded = [this](WebSocketServer&, WebSocketConnection& c) {
    WSServerLog("#Excesso de mensagens: " + c.PeerIP());
  };
  if (!operations_->Off() || serve_pages_ || operator_page_->Enabled()) {
    ws_server_->OnPlainGet = [this](WebSocketServer&, WebSocketConnection& c, const PlainRequest& request) {
      return PlainGet(c, request);
    };
  }
  ServerLimits limits;
  limits.max_message = config_.max_mensagem;
  limits.max_queue = config_.max_fila;
  limits.ping_interval = std::chrono::seconds(config_.ping);
  limits.max_messages_per_second = config_.mensagens_por_segundo;
  ws_server_->SetLimits(limits);
  // Half the queue limit, in what the queue counts: a joining panel's replay never costs it its place.
  ws_server_->SetHistory(config_.historico, config_.max_fila / 2);
  ws_server_->SetAllowedOrigins(SplitOrigins(config_.origens));
  if (const auto source = CertificateSource(config_, config_path_); !source.empty()) {
    ws_server_->SetUseSSL(true);
    const auto copy = HandedOverCopy(source);
    ws_server_->SetCertificatePath((copy.empty() ? source : copy).string());
  }
}

void ServerController::WSServerStart(std::string port) {
  if (ws_server_ && ws_server_->Active()) return;
  ws_port_ = std::move(port);
  if (!ws_server_) {
    config_ = ReadConfig(config_path_);  // no server yet, so no connection reads it meanwhile
    settings_read_ = true;
    log_.SetLimits(config_.max_log, config_.max_log_bytes);
    return WSServerCreate();
  }
  Activate();
}

void ServerController::Activate() {
  ws_server_->SetPort(StrToPort(ws_port_));
  access_->Load();  // at each start: the window's and Windows' way to take new keys
  {
    // From before the first accept: a panel that reconnects at once logs its line after the start
    // line, never before it, and never waits for the bind to do so.
    auto first = log_.Deferred();
    ws_server_->SetActive(true);
    first.Append("#Servidor iniciado na porta: " + std::to_string(ws_server_->Port()));
  }
  relay_->Start();
}

void ServerController::WSServerStop() {
  if (operations_) operations_->SetStopping(true);
  // The backplane first: what it holds on the way is relayed to the clients before they close.
  if (relay_) relay_->Stop();
  if (ws_server_) ws_server_->SetActive(false);
  if (operations_) operations_->SetStopping(false);
  WSServerLog("#Servidor parado");
}

void ServerController::ReloadCertificate() {
  if (ws_server_) painel::ReloadCertificate(*ws_server_, CertificateSource(config_, config_path_));
}

void ServerController::ReloadKeys() {
  if (!access_) return;
  access_->Reload();
  // A listener whose key went hears nothing more from now on, not only from its reconnection.
  ws_server_->ReviewAdmissions();
}

void ServerController::OnConnect(WebSocketServer&, WebSocketConnection& connection) {
  log_.Append("#Conectado: " + connection.PeerIP(), connection.Id());
}

void ServerController::OnDisconnect(WebSocketServer&, WebSocketConnection& connection) {
  log_.Append("#Desconectado: " + connection.PeerIP(), connection.Id());
  log_.Forget(connection.Id());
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
    if (const auto n = counters.RefusedOriginCount()) sample.refused.emplace_back("origin", n);
    for (const auto& [reason, n] : access_->Refusals()) sample.refused.emplace_back(reason, n);
    if (ws_server_->RoomsOn()) {
      sample.rooms.emplace();
      for (const RoomSample& room : ws_server_->Rooms())
        sample.rooms->push_back({room.name, room.clients, room.messages, room.bytes, room.entered});
    }
  }
  sample.log_lines_dropped = log_.Dropped();
  if (const RedisBackplane* backplane = relay_ ? relay_->Backplane() : nullptr) {
    sample.backplane_up = backplane->Connected();
    sample.backplane_reconnects = backplane->Reconnects();
    sample.backplane_refused = backplane->Refused();
    sample.backplane_overflows = backplane->Overflows();
  }
  sample.start_time_seconds =
      std::chrono::duration<double>(started_.time_since_epoch()).count();
  sample.version = PAINEL_VERSION;
  return sample;
}

std::optional<PlainReply> ServerController::PlainGet(WebSocketConnection& connection, const PlainRequest& request) {
  if (serve_pages_)
    if (auto page = BuiltInAnswer(PageFiles(), request)) return page;
  // The log and the clients are for the server's own names: a page of another site that points its
  // name at this address (DNS rebinding) gets nothing, however allowed the browser's address.
  const std::string& peer = connection.PeerIP();
  if ((operator_page_->Serves(peer, request.path) || operations_->Serves(peer, request.path)) &&
      !host_names_->Allows(request.host)) {
    return PlainReply{403, "text/plain; charset=utf-8",
                      "'" + OneLine(request.host) + "' is not a name of this server; add it to Nomes in PAINEL.INI\n",
                      "X-Content-Type-Options: nosniff\r\n"};
  }
  // The operator's page polls: its own requests would soon be all the operator sees. Left out
  // before the state is read, so that the answer does not show its own request either.
  if (request.path.starts_with("/operador") &&
      (operator_page_->Allows(connection.PeerIP()) || operator_page_->HoldsOperatorKey(request)))
    log_.Unshown(connection.Id());
  if (auto page = operator_page_->Answer(connection.PeerIP(), request)) return page;
  // HEAD /health and /metrics stay a 404, as they always were.
  if (request.head) return std::nullopt;
  return operations_->Answer(connection.PeerIP(), request.path);
}

OperatorView ServerController::ReadOperatorView(const StationKey* key) const {
  OperatorView view;
  view.stopping = operations_->Stopping() || ws_server_->Stopping();
  view.port = ws_server_->Port();
  view.tls = ws_server_->UseSSL();
  view.version = PAINEL_VERSION;
  view.now = std::chrono::system_clock::now();
  if (key) {
    // A clinic's view: its rooms' clients and lines, nothing of the others' nor of the server's
    // plumbing (pages being fetched, the backplane).
    view.rooms = key->rooms;
    const auto in_view = [key](std::string_view room) { return key->HasRoom(room); };
    view.clients = ws_server_->RoomsSnapshot(in_view, OperatorPage::kClientRows, view.connections);
    view.log = log_.Shown(OperatorPage::kLogLines, in_view);
    return view;
  }
  view.connections = ws_server_->ConnectionCount();
  view.clients = ws_server_->ConnectionSnapshot(OperatorPage::kClientRows);
  view.log = log_.Shown(OperatorPage::kLogLines);
  if (const RedisBackplane* backplane = relay_->Backplane()) {
    view.backplane = true;
    view.backplane_up = backplane->Connected();
    view.backplane_channel = config_.redis_canal;
  }
  return view;
}

void ServerController::SetErrorSink(ErrorSink sink) {
  auto shared = sink ? std::make_shared<const ErrorSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(error_mutex_);
  error_sink_ = std::move(shared);
}

void ServerController::ReportError(std::string_view line) {
  std::shared_ptr<const ErrorSink> sink;
  {
    std::lock_guard lock(error_mutex_);
    sink = error_sink_;
  }
  if (sink) (*sink)(std::string(line));  // outside the lock: workers report at once
}


}  // namespace painel
