#include "core/operator_page.h"

#include <algorithm>

#include "core/built_in_files.h"
#include "core/built_in_pages.h"
#include "text/text.h"

namespace painel {
namespace {

long long MillisecondsOf(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

std::string_view KindOf(const ConnectionInfo& client) {
  if (!client.upgraded) return "http";
  return client.sender ? "estacao" : "painel";
}

}  // namespace

std::string OperatorStateJson(const OperatorView& view) {
  std::string json;
  json.reserve(256 + view.clients.size() * 96 + view.log.size() * 80);
  json += "{\"versao\":";
  AppendJsonString(json, view.version);
  json += ",\"agora\":" + std::to_string(MillisecondsOf(view.now));
  json += ",\"estado\":";
  json += view.stopping ? "\"parando\"" : "\"ativo\"";
  json += ",\"porta\":" + std::to_string(view.port);
  json += ",\"tls\":";
  json += view.tls ? "true" : "false";
  json += ",\"conexoes\":" + std::to_string(view.connections);
  json += ",\"clientes\":[";
  for (std::size_t i = 0; i < view.clients.size(); ++i) {
    const ConnectionInfo& client = view.clients[i];
    if (i > 0) json += ',';
    json += "{\"endereco\":";
    AppendJsonString(json, client.address);
    json += ",\"desde\":" + std::to_string(MillisecondsOf(client.accepted));
    json += ",\"fila\":" + std::to_string(client.queued);
    json += ",\"tipo\":\"";
    json += KindOf(client);
    json += "\",\"sala\":";
    AppendJsonString(json, client.room);
    json += '}';
  }
  json += "],\"salas\":";
  if (view.rooms) {
    json += '[';
    for (std::size_t i = 0; i < view.rooms->size(); ++i) {
      if (i > 0) json += ',';
      AppendJsonString(json, (*view.rooms)[i]);
    }
    json += ']';
  } else {
    json += "null";
  }
  json += ",\"backplane\":";
  if (view.backplane) {
    json += "{\"canal\":";
    AppendJsonString(json, view.backplane_channel);
    json += ",\"conectado\":";
    json += view.backplane_up ? "true" : "false";
    json += '}';
  } else {
    json += "null";
  }
  json += ",\"log\":[";
  for (std::size_t i = 0; i < view.log.size(); ++i) {
    if (i > 0) json += ',';
    json += "{\"hora\":" + std::to_string(MillisecondsOf(view.log[i].time)) + ",\"linha\":";
    AppendJsonString(json, OneLine(view.log[i].text));
    json += '}';
  }
  json += "]}";
  return json;
}

std::optional<std::string_view> BearerKey(std::string_view authorization) {
  authorization = Trim(authorization);
  constexpr std::string_view kScheme = "Bearer";
  if (authorization.size() <= kScheme.size() || !EqualsIgnoringCase(authorization.substr(0, kScheme.size()), kScheme) ||
      (authorization[kScheme.size()] != ' ' && authorization[kScheme.size()] != '\t'))
    return std::nullopt;
  return Trim(authorization.substr(kScheme.size()));
}

std::shared_ptr<const StationKeys> OperatorPage::OperatorKeys() const {
  auto keys = keys_ ? keys_->Keys() : nullptr;
  return keys && keys->HasOperators() ? keys : nullptr;
}

bool OperatorPage::HoldsOperatorKey(const PlainRequest& request) const {
  const auto key = BearerKey(request.authorization);
  const auto keys = key ? OperatorKeys() : nullptr;
  return keys && keys->FindOperator(*key) != nullptr;
}

bool OperatorPage::Serves(std::string_view peer_ip, std::string_view path) const {
  if (!Allows(peer_ip) && !OperatorKeys()) return false;
  if (path == "/operador/estado") return true;
  const auto files = OperatorFiles();
  return std::any_of(files.begin(), files.end(), [path](const BuiltInFile& f) { return f.path == path; });
}

std::optional<PlainReply> OperatorPage::Answer(std::string_view peer_ip, const PlainRequest& request) const {
  const bool by_address = Allows(peer_ip);
  const auto keys = OperatorKeys();
  if (!by_address && !keys) return std::nullopt;
  // The page and its files hold nothing of the server's: whoever may hold a key loads them, so
  // that the page can take its key and ask with it.
  if (request.path != "/operador/estado") return BuiltInAnswer(OperatorFiles(), request);
  // Read anew every time; nothing of it is kept by a cache or a proxy.
  // Data, never a document: opened on its own it runs nothing, loads nothing and is framed nowhere.
  const std::string headers =
      "Cache-Control: no-store\r\nContent-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
      "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
  const auto state = [&headers](const OperatorView& view) {
    return PlainReply{200, "application/json; charset=utf-8", OperatorStateJson(view), headers};
  };
  const PlainReply refused{403, "text/plain; charset=utf-8", {}, headers};
  // A key presented is judged whatever the address: its holder asks for its rooms' view.
  if (const auto key = BearerKey(request.authorization)) {
    const StationKey* entry = keys ? keys->FindOperator(*key) : nullptr;
    return entry ? state(read_(entry)) : refused;  // `keys` keeps `entry` alive meanwhile
  }
  return by_address ? state(read_(nullptr)) : refused;
}

}  // namespace painel
